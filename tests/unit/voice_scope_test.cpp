// The radio scope: reading, validity and writing.
#include <gtest/gtest.h>

#include "voice/scope.hpp"

namespace kv3::voice {
namespace {

// The lower-case hyphenated form, which is also how format_hyphenated_id writes an id; the
// accepted non-nil rows below are other spellings of this same id.
const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Nothing is trimmed or repaired: a leading space, round brackets, a misplaced hyphen or a "g"
// fails the whole text. The hex digits may be in upper case, but the "urn:uuid:" prefix may not.
TEST(UuidText, FourFormsEitherCaseAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto id = parse_uuid_text(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      // The nil row is accepted but is a different id, so its written form cannot equal kId.
      EXPECT_TRUE(format_hyphenated_id(*id) == kId || is_nil_uuid(*id)) << c.text;
    }
  }
}

// Reading judges only shape and type. An object may leave members out but may not add unknown
// ones; an array needs two to five elements. 4294967295 is the largest 32-bit value, so one more
// is refused, and 100.0 and 1e2 are refused because JSON parsing makes them floating-point
// numbers.
TEST(ScopeReading, ShapesAndTypes) {
  struct Case {
    const char* json;
    bool reads;
  } cases[] = {
      {R"({})", true},
      {R"({"source":null,"sourceId":null,"organizationOnly":true})", true},
      {R"({"netIds":["a","b"],"frequencyHundredths":200001})", true},  // limits are checked later
      {R"({"frequencyHundredths":4294967295})", true},
      {R"({"frequencyHundredths":4294967296})", false},
      {R"({"frequencyHundredths":100.5})", false},
      {R"({"frequencyHundredths":100.0})", false},
      {R"({"frequencyHundredths":1e2})", false},
      {R"({"frequencyHundredths":-1})", false},
      {R"({"organizationOnly":null})", false},
      {R"({"organizationOnly":"true"})", false},
      {R"({"netIds":"a"})", false},
      {R"({"netIds":[1]})", false},
      {R"({"source":7})", false},
      {R"({"channel":1})", false},
      {R"(["mission","x"])", true},
      {R"(["mission","x",true,["a"],5])", true},
      {R"([null,null])", true},
      {R"(["mission"])", false},
      {R"(["mission","x",true,null,5,6])", false},
      {R"(["mission","x",null])", false},
      {R"("mission")", false},
      {R"(3)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_scope(Json::parse(c.json)).ok(), c.reads) << c.json;

  // The array form is positional: source, sourceId, organizationOnly, netIds, frequencyHundredths.
  auto array = deserialize_scope(Json::parse(R"(["briefing",null,true,["n"],12])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (Scope{"briefing", std::nullopt, true, std::vector<std::string>{"n"}, 12u}));
  auto empty = deserialize_scope(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Scope{});
}

// A source and its id are valid only together, the source in lower case and the id in a form
// parse_uuid_text takes. The highest frequency is 200000.
TEST(ScopeValidity, Limits) {
  // Both lists repeat one id, so duplicates are allowed and still count towards the limit of ten
  // nets.
  std::vector<std::string> ten(10, kId), eleven(11, kId);
  struct Case {
    Scope scope;
    bool valid;
  } cases[] = {
      {Scope{}, true},
      {{.organization_only = true}, true},
      {{.net_ids = std::vector<std::string>{}}, true},
      {{.net_ids = ten}, true},
      {{.net_ids = eleven}, false},
      {{.net_ids = std::vector<std::string>{kId, "net-1"}}, false},
      {{.frequency_hundredths = 200000}, true},
      {{.frequency_hundredths = 200001}, false},
      {{.source = "mission"}, false},
      {{.source_id = kId}, false},
      {{.source = "Mission", .source_id = kId}, false},
      {{.source = "opord", .source_id = "x"}, false},
      {{.source = "opord", .source_id = kId}, true},
      {{.source = "briefing", .source_id = std::string("{") + kId + "}"}, true},
      {{.source = "mission", .source_id = std::string("urn:uuid:") + kId}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_scope(c.scope), c.valid) << scope_to_json(c.scope).dump();
}

// Unset members are written as null instead of being left out, so the text has the same five names
// for an empty scope and a full one.
TEST(ScopeWriting, AllFiveMembersInNameOrder) {
  EXPECT_EQ(scope_to_json(Scope{}).dump(),
            R"({"frequencyHundredths":null,"netIds":null,"organizationOnly":false,"source":null,"sourceId":null})");
  Scope full{"mission", kId, true, std::vector<std::string>{kId}, 14250};
  EXPECT_EQ(scope_to_json(full).dump(), std::string(R"({"frequencyHundredths":14250,"netIds":[")") + kId +
                                            R"("],"organizationOnly":true,"source":"mission","sourceId":")" + kId +
                                            R"("})");
  // What is written must read back as an equal scope.
  EXPECT_EQ(*deserialize_scope(scope_to_json(full)), full);
}

}  // namespace
}  // namespace kv3::voice
