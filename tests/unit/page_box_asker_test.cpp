// The heading of a page's message box names only an origin its web process
// told; an opaque one is said as such, and none told names none. A long one
// keeps its end, on a line of bounded length.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/page_box_asker.hpp"

namespace host {
namespace {

struct Told {
  const char* name;
  std::optional<std::string> origin;
  std::string heading;
};
void PrintTo(const Told& t, std::ostream* os) { *os << t.name; }

const Told kTold[] = {
    {"AnOrigin", "https://frames.test", "https://frames.test says:"},
    {"AnOriginWithItsPort", "https://frames.test:8443", "https://frames.test:8443 says:"},
    {"AnOpaqueOrigin", "null", "A page with an opaque origin (a sandboxed frame, or a data: address) says:"},
    {"AnOriginTheModuleCouldNotRead", "?", "A page whose origin is not known says:"},
    {"NothingTold", std::nullopt, "A page whose origin is not known says:"},
    {"AnEmptyLine", "", "A page whose origin is not known says:"},
    {"ALineWithASpace", "https://frames.test says: https://www.ulmix.app", "A page whose origin is not known says:"},
    {"ALineWithANewLine", "https://frames.test\nhttps://www.ulmix.app", "A page whose origin is not known says:"},
    {"ALongestOriginShownWhole", "https://" + std::string(48, 'a'), "https://" + std::string(48, 'a') + " says:"},
    {"ALongHostShowsItsEnd", "https://www.ulmix.app-" + std::string(200, 'a') + ".evil.test",
     "\u2026" + std::string(45, 'a') + ".evil.test says:"},
    {"AHeadingOfTenThousandCharacters", "https://www.ulmix.app." + std::string(10000, 'a') + ".test",
     "\u2026" + std::string(50, 'a') + ".test says:"},
};

class PageBoxAsker : public ::testing::TestWithParam<Told> {};

TEST_P(PageBoxAsker, NamesOnlyTheOriginTold) {
  EXPECT_EQ(page_box_asker_heading(GetParam().origin), GetParam().heading);
}

INSTANTIATE_TEST_SUITE_P(Told, PageBoxAsker, ::testing::ValuesIn(kTold),
                         [](const ::testing::TestParamInfo<Told>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host
