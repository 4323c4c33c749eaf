/*
 * Checks the saved form of a collection in both directions: the exact text the encoder writes,
 * which texts the decoder takes or refuses, and how saving treats the file on disk. Most tests
 * start from an empty Saved or from full(), which fills every field except a trade's ship. The
 * save tests read the file back and count the folder's entries, so a damaged collection or a
 * temporary file left behind shows up. The last test kills saving processes and expects a whole
 * collection each time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "game_companion/collection.hpp"
#include "file_faults.hpp"
#include "game_fixture.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;

namespace {

// The text of a default Saved. Tests also compare files with it to show that a refused save left
// the earlier file untouched.
constexpr const char* kEmptyFile =
    R"({"path":null,"enabled":false,"entries":{},"watchlist":[],"dismissed":[],"trades":{},"workbook":null,"workbook_revision":0})";

// Builds one trade as JSON, with scu pasted in unquoted so that a case can pass null or 1e400. The
// pointer refers to a static string that the next call overwrites, so copy the text before calling
// again.
const char* trade(const char* scu = "12") {
  static std::string text;
  text = std::string(R"({"id":"t1","side":"buy","at":"2025-01-01","resource":"Gold","scu":)") + scu +
         R"(,"amount":2.5,"shop":"S","kiosk":"K","player":"P","state":"done"})";
  return text.c_str();
}

// The values exercise the encoder: the entry's key differs from its spelled name, the trade holds
// a whole number and a fraction, one optional field is empty, and two strings contain control
// characters that must be escaped.
Saved full() {
  Saved s;
  s.path = "/games/LIVE/Game.log";
  s.enabled = true;
  s.entries["aegs gladius"] = Entry{"AEGS  Gladius", 1700000000, "manual"};
  s.watchlist = {"b", "a"};
  s.dismissed = {std::string(64, 'f')};
  s.trades["k1"] = Trade{"t1", "buy", "at", "Gold", 3, 0.1, "S", "K", "P", std::nullopt, "Area18", "done", "late\n"};
  s.workbook = Json::parse(R"({"b":[1,2.5,-3],"a":{"y":"\u0001","x":null}})");
  s.workbook_revision = 4;
  return s;
}

using testing::read_file;
using testing::TempDir;

}  // namespace

TEST(GameCollection, WritesTheDocumentByteForByte) {
  EXPECT_EQ(*encode_collection(Saved{}), kEmptyFile);
  // Order and number form are part of the expected text: the watchlist and the workbook's keys
  // come out sorted, the trade's scu of 3 is written as 3.0 because it is a floating-point field,
  // and an empty ship is written as null rather than left out.
  EXPECT_EQ(*encode_collection(full()),
            R"({"path":"/games/LIVE/Game.log","enabled":true,)"
            R"("entries":{"aegs gladius":{"name":"AEGS  Gladius","acquiredAt":1700000000,"source":"manual"}},)"
            R"("watchlist":["a","b"],"dismissed":["ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"],)"
            R"("trades":{"k1":{"id":"t1","side":"buy","at":"at","resource":"Gold","scu":3.0,"amount":0.1,"shop":"S",)"
            R"("kiosk":"K","player":"P","ship":null,"location":"Area18","state":"done","failure":"late\n"}},)"
            R"("workbook":{"a":{"x":null,"y":"\u0001"},"b":[1,2.5,-3]},"workbook_revision":4})");
}

TEST(GameCollection, ReadsBackWhatItWrites) {
  auto decoded = decode_collection(*encode_collection(full()));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, full());
}

// A record may be an object or an array of its fields in order. Members that a document leaves out
// take their defaults, and unknown members are ignored, even when repeated.
TEST(GameCollection, AcceptedDocuments) {
  const struct {
    std::string text;
    void (*check)(const Saved&);
  } cases[] = {
      {R"({"enabled":true,"entries":{},"watchlist":[]})",
       [](const Saved& s) {
         EXPECT_FALSE(s.path);
         EXPECT_TRUE(s.enabled);
         EXPECT_TRUE(s.dismissed.empty() && s.trades.empty());
         EXPECT_TRUE(s.workbook.is_null());
         EXPECT_EQ(s.workbook_revision, 0u);
       }},
      {R"( [null,false,{},[]] )", [](const Saved& s) { EXPECT_FALSE(s.enabled); }},
      {R"({"path":"","enabled":true,"entries":{},"watchlist":[],"extra":{"a":1,"a":2}})",
       [](const Saved& s) { EXPECT_EQ(s.path, fs::path("")); }},
      {R"({"enabled":true,"watchlist":["b","a","b"],"entries":{"x":{"name":"X","acquiredAt":0,"source":"manual","more":1},"x":["Y",5,"s"]}})",
       [](const Saved& s) {
         // The repeated "b" collapses in the set. The second "x" replaces the first even though
         // one is an object and the other an array.
         EXPECT_EQ(s.watchlist, (std::set<std::string>{"a", "b"}));
         EXPECT_EQ(s.entries.at("x"), (Entry{"Y", 5, "s"})) << "the later member of a map wins";
       }},
      {std::string(R"({"enabled":true,"entries":{},"watchlist":[],"trades":{"k":)") + trade("12") + "}}",
       [](const Saved& s) {
         const Trade& t = s.trades.at("k");
         EXPECT_EQ(t.scu, 12.0);
         EXPECT_FALSE(t.ship || t.location || t.failure);
       }},
      {R"({"enabled":true,"entries":{},"watchlist":[],"trades":{"k":["i","s","a","r",1,2,"sh","k","p",null,null,"st",null]}})",
       [](const Saved& s) { EXPECT_EQ(s.trades.at("k").amount, 2.0); }},
      {R"({"enabled":true,"entries":{},"watchlist":[],"workbook":{"d":{"k":1,"k":2}},"workbook_revision":18446744073709551615})",
       [](const Saved& s) {
         // Inside the workbook a repeated key also takes its last value. The revision here is the
         // largest 64-bit number; one more is among the refused documents.
         EXPECT_EQ(s.workbook["d"]["k"], 2);
         EXPECT_EQ(s.workbook_revision, UINT64_MAX);
       }},
  };
  for (const auto& c : cases) {
    auto decoded = decode_collection(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    c.check(*decoded);
  }
}

// A repeated member of a record is refused, whereas a repeated key of a map is accepted. The array
// form of the document needs at least its first four fields and takes at most eight, so the cases
// with three and nine fail; a trade's array needs all thirteen, so twelve fail. Revisions must be
// written as plain whole numbers, which rules out 1.0 and 1e3.
TEST(GameCollection, RefusedDocuments) {
  // Has no braces, so that a case can add members, or text before and after the object.
  const std::string base = R"("enabled":true,"entries":{},"watchlist":[])";
  const std::string cases[] = {
      R"({"entries":{},"watchlist":[]})",
      R"({"enabled":true,"watchlist":[]})",
      R"({"enabled":true,"entries":{}})",
      R"({"enabled":true,"entries":{},"watchlist":null})",
      "{" + base + R"(,"enabled":false})",
      "{" + base + "} x",
      "\xEF\xBB\xBF{" + base + "}",
      "[null,false,{}]",
      "[null,false,{},[],[],{},null,0,1]",
      "{" + base + R"(,"workbook_revision":1.0})",
      "{" + base + R"(,"workbook_revision":-1})",
      "{" + base + R"(,"workbook_revision":1e3})",
      "{" + base + R"(,"workbook_revision":18446744073709551616})",
      "{" + base + R"(,"trades":[]})",
      "{" + base + R"(,"trades":null})",
      "{" + base + R"(,"trades":{"k":)" + trade("null") + "}}",
      "{" + base + R"(,"trades":{"k":)" + trade("1e400") + "}}",
      "{" + base + R"(,"trades":{"k":["i","s","a","r",1,2,"sh","k","p",null,null,"st"]}})",
      R"({"enabled":true,"entries":{"x":{"name":"X","acquiredAt":1,"source":"m","name":"Y"}},"watchlist":[]})",
      R"({"enabled":true,"entries":{"x":{"name":"X","source":"m"}},"watchlist":[]})",
      R"({"enabled":"true","entries":{},"watchlist":[]})",
      R"({"enabled":true,"entries":{},"watchlist":[1]})",
      R"({"path":5,"enabled":true,"entries":{},"watchlist":[]})",
      R"({"enabled":true,"entries":{},"watchlist":[],"dismissed":null})",
      R"({"enabled":true,"entries":{},"watchlist":[]/* note */})",
      "null",
      "",
  };
  for (const auto& text : cases) EXPECT_FALSE(decode_collection(text)) << text;
}

TEST(GameCollection, NestingLimit) {
  auto nested = [](int levels) {  // the outermost value is level 1
    // The document's own object is one level and the brackets supply the rest: nested(127) puts
    // 126 arrays inside it and is accepted, nested(128) puts 127 and is refused.
    std::string inner = std::string(levels - 1, '[') + std::string(levels - 1, ']');
    return R"({"enabled":true,"entries":{},"watchlist":[],"workbook":)" + inner + "}";
  };
  EXPECT_TRUE(decode_collection(nested(127)));
  EXPECT_FALSE(decode_collection(nested(128)));
}

TEST(GameCollection, ManyEntriesLoad) {
  std::string text = R"({"enabled":true,"watchlist":[],"entries":{)";
  // Twice the number of entries that the owned action allows still loads, so that limit is not
  // applied when decoding.
  for (int i = 0; i < 20000; ++i)
    text += (i ? "," : "") + std::string("\"e") + std::to_string(i) + R"(":{"name":"E","acquiredAt":1,"source":"m"})";
  text += "}}";
  auto decoded = decode_collection(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->entries.size(), 20000u);
}

TEST(GameCollection, SaveReplacesTheFileInOneStep) {
  TempDir dir;
  fs::path file = dir.path() / "me.json";
  ASSERT_TRUE(save_collection(Saved{}, file));
  EXPECT_EQ(read_file(file), kEmptyFile);
  ASSERT_TRUE(save_collection(full(), file));
  EXPECT_EQ(decode_collection(read_file(file)).value(), full());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(GameCollection, FailedSavesKeepThePreviousFile) {
  TempDir dir;
  fs::path file = dir.path() / "me.json";
  ASSERT_TRUE(save_collection(Saved{}, file));

  Saved bad_path;
  // The byte FF can't occur in UTF-8, so this path has no JSON text and the save ends before the
  // file is touched.
  bad_path.path = fs::path("/games/\xFF/Game.log");
  EXPECT_EQ(save_collection(bad_path, file).error(), "Collection could not be saved.");

  // A collection the reader could not open again is not written.
  Saved big;
  // Each entry takes more than 100 bytes once written, so the whole comes to over 8 million bytes.
  for (int i = 0; i < 80000; ++i) big.entries["e" + std::to_string(i)] = Entry{std::string(60, 'n'), 1, "manual"};
  EXPECT_EQ(save_collection(big, file).error(),
            "The collection is too large to save. Remove entries or export older records first.");
  EXPECT_EQ(read_file(file), kEmptyFile);

  // The replace step fails: a folder stands where the file should go.
  fs::path folder = dir.path() / "folder.json";
  fs::create_directories(folder / "inside");
  EXPECT_EQ(save_collection(Saved{}, folder).error(), "Collection could not be replaced. Existing collection kept.");

  // A bare file name has no parent folder to save into, which gives a different message from a
  // failed write.
  EXPECT_EQ(save_collection(Saved{}, "me.json").error(), "Local storage unavailable.");

  if (::geteuid() != 0) {  // root writes anywhere
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(save_collection(full(), file).error(), "Collection could not be saved.");
    fs::permissions(dir.path(), fs::perms::owner_all);
  }
  EXPECT_EQ(read_file(file), kEmptyFile);
  // The two entries are me.json and folder.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2) << "no temporary file left";
}

// Saves killed at random points leave the old collection or the new one,
// whole; the next save removes what they left behind.
TEST(GameCollection, SavesKilledAtRandomPointsKeepAWholeCollection) {
  TempDir dir;
  fs::path file = dir.path() / "me.json";
  // The two collections differ, so a file mixing parts of both would fail to decode or equal
  // neither.
  Saved small = full(), large = full();
  for (int i = 0; i < 3000; ++i) large.entries["e" + std::to_string(i)] = Entry{"E " + std::to_string(i), 1, "manual"};
  ASSERT_TRUE(save_collection(small, file));
  kv3::test::kill_saving_processes(
      200, [&](int n) { (void)save_collection(n % 2 ? large : small, file); },
      [&](int run) {
        auto decoded = decode_collection(read_file(file));
        ASSERT_TRUE(decoded) << "run " << run << ": " << decoded.error();
        ASSERT_TRUE(*decoded == small || *decoded == large) << "run " << run;
      });
  // The clean-up runs in a later process because a temporary file counts as left over only when it
  // is older than the process that saves.
  ASSERT_TRUE(kv3::test::run_in_later_process(dir.path(), [&] { (void)save_collection(small, file); }));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1) << "no temporary file left";
}

}  // namespace kv3::game_companion
