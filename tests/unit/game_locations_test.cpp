/*
 * Pins how in-game names and ids turn into a place and the system it lies in, through tables of
 * inputs and expected results. The lookups take a jurisdiction's name, an inventory id or a
 * navigation point, and an inventory id is asked separately for its label and its system. An empty
 * optional in a table means the lookup has to refuse that input, and a failing row prints the
 * input that caused it.
 */
#include <gtest/gtest.h>

#include "game_context/locations.hpp"

namespace kv3::game_context {

using O = std::optional<std::string>;

// Matching is by exact spelling: "microtech" is accepted and comes back as written, while
// "MicroTech" and "hurston" give nothing. The company forms shorten to their first word, so
// "Hurston Dynamics" gives "Hurston".
TEST(GameLocations, Jurisdictions) {
  const struct {
    const char* name;
    std::optional<Place> place;
  } cases[] = {
      {"Nyx", Place{"Nyx", "Nyx"}},
      {"Pyro", Place{"Pyro", "Pyro"}},
      {"Stanton", Place{"Stanton", "Stanton"}},
      {"Hurston", Place{"Hurston", "Stanton"}},
      {"ArcCorp", Place{"ArcCorp", "Stanton"}},
      {"Crusader", Place{"Crusader", "Stanton"}},
      {"microTech", Place{"microTech", "Stanton"}},
      {"Microtech", Place{"Microtech", "Stanton"}},
      {"microtech", Place{"microtech", "Stanton"}},
      {"Hurston Dynamics", Place{"Hurston", "Stanton"}},
      {"Crusader Industries", Place{"Crusader", "Stanton"}},
      {"MicroTech", std::nullopt},
      {"hurston", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jurisdiction_location(c.name), c.place) << c.name;
}

TEST(GameLocations, InventoryLabelsAndSystems) {
  const struct {
    const char* id;
    // The two answers are independent, so one may be present without the other. "RR_HUR_L6" has a
    // system but no label; "Pyrotechnic" is its own label but has no system, although it begins
    // with "Pyro".
    O label, system;
  } cases[] = {
      {"RR_MIC_LEO", "Port Tressler", "Stanton"},
      {"RR_HUR_LEO", "Everus Harbor", "Stanton"},
      {"RR_ARC_LEO", "Baijini Point", "Stanton"},
      {"RR_CRU_LEO", "Seraphim Station", "Stanton"},
      {"Nyx_Levski", "Levski", "Nyx"},
      {"Stanton2_Orison", "Orison", "Stanton"},
      {"Stanton3_Area18", "Area18", "Stanton"},
      {"RR_JP_NyxCastra", "Castra Gateway", "Nyx"},
      {"Stanton1_Lorville", "Lorville", "Stanton"},
      {"Stanton4_NewBabbage", "New Babbage", "Stanton"},
      {"RR_JP_StantonMagnus", "Magnus Gateway", "Stanton"},
      {"Stanton1_Lorville_Hab", "Stanton1_Lorville_Hab", "Stanton"},
      {"RR_HUR_L1", "HUR-L1", "Stanton"},
      {"RR_CRU_L5", "CRU-L5", "Stanton"},
      {"RR_HUR_L6", O{}, "Stanton"},
      {"RR_XYZ_L1", O{}, O{}},
      {"RR_HUR_L1_X", O{}, "Stanton"},
      {"RR_P2_L4", O{}, O{}},
      {"Pyrotechnic", "Pyrotechnic", O{}},
      {"Pyro", "Pyro", "Pyro"},
      {"Pyro1_Checkmate", "Pyro1_Checkmate", "Pyro"},
      {"Stanton.bad", O{}, O{}},
      {"OOC_Stanton_1_Hurston", O{}, "Stanton"},
      {"OOC_Nyx", O{}, "Nyx"},
      {"levski_all-001", O{}, "Nyx"},
      {"Ny", O{}, O{}},
      {"RR_MIC_", O{}, "Stanton"},
      {"RR_MIC", O{}, O{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inventory_location_label(c.id), c.label) << c.id;
    EXPECT_EQ(inventory_location_system(c.id), c.system) << c.id;
  }
  // The 7 bytes of "Stanton" and 154 of filler make 161, one too many for a label; the 160 bytes
  // below still get one.
  EXPECT_FALSE(inventory_location_label(std::string("Stanton") + std::string(154, 'x')));
  EXPECT_TRUE(inventory_location_label(std::string("Stanton") + std::string(153, 'x')));
}

TEST(GameLocations, Destinations) {
  const struct {
    const char* point;
    // "OOC_Stanton_4_MicroTech" shortens to "MicroTech", a spelling the jurisdiction lookup
    // refuses, while "OOC_Stanton_2b_Daymar" keeps its whole id as the name.
    std::optional<Place> place;
  } cases[] = {
      {"LOC_rs_ext_stan-magnus_jp1", Place{"Magnus Gateway", "Stanton"}},
      {"levski_all-001", Place{"Levski", "Nyx"}},
      {"OOC_Stanton_1_Hurston", Place{"Hurston", "Stanton"}},
      {"OOC_Stanton_4_MicroTech", Place{"MicroTech", "Stanton"}},
      {"OOC_Stanton_2b_Daymar", Place{"OOC_Stanton_2b_Daymar", "Stanton"}},
      {"OOC_Stanton_Hurston", std::nullopt},
      {"OOC_Pyro_3_Bloom", Place{"OOC_Pyro_3_Bloom", "Pyro"}},
      {"OOC_Nyx_Glaciem", Place{"OOC_Nyx_Glaciem", "Nyx"}},
      {"OOC_Pyro_bad.name", std::nullopt},
      {"rs_ext_cru-leo1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(destination_location(c.point), c.place) << c.point;
}

}  // namespace kv3::game_context
