// Saving a document through the Save dialog: the argument checks in their
// order, the dialog, the written bytes, cancel and failed writes.
#include <gtest/gtest.h>

#include "shell/command_table.hpp"

#include "file_faults.hpp"
#include "files/commands.hpp"
#include "kv3/base/crypto.hpp"
#include "lifecycle_fixture.hpp"

namespace kv3::files {
namespace {

using lib::Json;

using test::read_whole;
using test::write_whole;

// This table calls document_bytes directly, with no window or dialog, so a wrong verdict here
// comes from the argument checks alone. The SaveFile tests after it send arguments through the
// named command instead: a task runs it, the test thread serves the dialog from queued answers,
// and the reply is compared with the files in a scratch folder. An answer has to be queued before
// the save that will use it.
TEST(SaveDocument, ChecksInOrder) {
  const std::string ok = "report.csv";
  const std::string umlaut = "Bericht-\xC3\xBC.csv";  // ü
  const std::string cjk = "\xE6\x8A\xA5\xE5\x91\x8A.txt";
  // The name limit counts bytes, not characters: 180 n's pass and 181 fail, and 91 ü fail too,
  // because at two bytes each they make 182. Literals such as "a\x7F" "b" are split because the
  // hex escape would otherwise take the b as one more digit.
  struct Case {
    std::string name, content;
    // Absent gives the same result as "utf8", and spelling is exact. Base64 is strict down to the
    // padding: AQI= gives the bytes 01 02, but in AQJ= the J is 9 (001001), which leaves a 1 among
    // the two bits the padding drops.
    std::optional<std::string> encoding;
    std::string outcome;  // the message, or "=" + the bytes
  } cases[] = {
      {ok, "a,b", std::nullopt, "=a,b"},
      {ok, "a,b", "utf8", "=a,b"},
      {umlaut, "x", std::nullopt, "=x"},
      {cjk, "x", std::nullopt, "=x"},
      {std::string(180, 'n'), "x", std::nullopt, "=x"},
      {"   ", "x", std::nullopt, "=x"},
      {"ends with a dot.", "x", std::nullopt, "=x"},
      {"", "x", std::nullopt, "Invalid document"},
      {std::string(181, 'n'), "x", std::nullopt, "Invalid document"},
      {[] { std::string s; for (int i = 0; i < 91; ++i) s += "\xC3\xBC"; return s; }(), "x", std::nullopt,
       "Invalid document"},
      {"a:b", "x", std::nullopt, "Invalid document"},
      {"a/b", "x", std::nullopt, "Invalid document"},
      {"a\tb", "x", std::nullopt, "Invalid document"},
      {"a\\b", "x", std::nullopt, "Invalid document"},
      {"a|b", "x", std::nullopt, "Invalid document"},
      {"a\x7F" "b", "x", std::nullopt, "Invalid document"},
      {"a\xC2\x85" "b", "x", std::nullopt, "Invalid document"},  // U+0085
      {"a\xC2\xA0" "b", "x", std::nullopt, "=x"},                // U+00A0 is fine
      {"bad\xC3", "x", std::nullopt, "Invalid document"},        // not UTF-8
      // The name is checked before the content and the encoding.
      {"a:b", std::string(16'000'001, 'x'), "weird", "Invalid document"},
      {ok, std::string(16'000'001, 'x'), "weird", "Invalid document"},
      {ok, "x", "UTF-8", "Unsupported file format"},
      {ok, "x", "Base64", "Unsupported file format"},
      {ok, std::string(2'000'001, 'x'), std::nullopt, "Unsupported file format"},
      {ok, std::string(2'000'000, 'x'), std::nullopt, "=" + std::string(2'000'000, 'x')},
      {ok, "AQID", "base64", std::string("=\x01\x02\x03")},
      {ok, "AQID\n", "base64", "Invalid file data"},
      {ok, "AQI", "base64", "Invalid file data"},
      {ok, "AQ=D", "base64", "Invalid file data"},
      {ok, "AQJ=", "base64", "Invalid file data"},  // unused bits set
      {ok, "AQI=", "base64", std::string("=\x01\x02")},
      {ok, "AQ-_", "base64", "Invalid file data"},  // the URL alphabet
  };
  for (const auto& c : cases) {
    auto r = document_bytes(c.name, c.content, c.encoding);
    std::string got = r ? "=" + *r : r.error();
    // Comparing 64 characters keeps a failure on the 2,000,000-byte row readable; the size check
    // on the next line covers the length of the rest.
    EXPECT_EQ(got.substr(0, 64), c.outcome.substr(0, 64)) << "name " << c.name.substr(0, 20);
    EXPECT_EQ(got.size(), c.outcome.size()) << "name " << c.name.substr(0, 20);
  }
}

struct SaveFile : ::testing::Test {
  test::ScratchDir scratch;
  test::LifecycleApp fixture;
  host::fake::FakeApp& app = fixture.app;

  // save() dereferences the window it finds by label, so its default window must be open before a
  // test body runs.
  void SetUp() override { fixture.open("workspace-qdr-corp", "/org/qdr-corp/kv-3"); }

  // Runs the command as the handler does, on a task, while this thread
  // serves the main-thread work (the dialog).
  Result<lib::Reply> save(Json args, const std::string& label = "workspace-qdr-corp") {
    // Shared between the task, which fills it once, and this thread, which polls it; m guards both
    // sides. The task captures these locals by reference, so it must be done with them before
    // save() returns.
    std::optional<Result<lib::Reply>> outcome;
    std::mutex m;
    lib::Call call{"save_workspace_file", std::move(args), label, *app.get_window(label)->url()};
    app.tasks().spawn([&] {
      // Runs outside the lock on purpose. The command waits for the dialog, which this thread
      // serves between polls of outcome; holding m here would block the poll and leave both sides
      // waiting.
      auto r = lib::run_named_command(app, "save_workspace_file", call);
      std::lock_guard lock(m);
      outcome.emplace(std::move(r));
    });
    EXPECT_TRUE(app.run_until([&] {
      std::lock_guard lock(m);
      return outcome.has_value();
    }));
    EXPECT_TRUE(app.settle());
    // Turns a missing reply into an ordinary error, so the caller's assertion fails with a message
    // instead of reading an empty optional.
    return outcome ? *outcome : Result<lib::Reply>(fail("no reply"));
  }
  // Queues one dialog answer; nullopt stands for cancel. The lock is needed because the dialog
  // state is shared with code running for the app.
  void choose(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(app.dialogs_.mutex);
    app.dialogs_.answers.push_back(std::move(path));
  }
};

TEST_F(SaveFile, WritesTheBytesWhereTheUserChose) {
  choose(scratch / "report.csv");
  auto r = save({{"name", "report.csv"}, {"content", "a,b"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
  EXPECT_EQ(read_whole(scratch / "report.csv"), "a,b");
  ASSERT_EQ(app.dialogs_.saves_shown.size(), 1u);
  const auto& shown = app.dialogs_.saves_shown[0];
  EXPECT_EQ(shown.suggested_name, "report.csv");
  EXPECT_EQ(shown.title, "");
  EXPECT_FALSE(shown.folder);
  EXPECT_TRUE(shown.filters.empty());
  // A temporary file left behind by the write would show up in this listing.
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"report.csv"});

  // Text over the utf8 limit goes through as base64 (under 16,000,000 bytes).
  std::string big(2'000'001, 'z');
  // The 2,000,001 bytes encode to 2,666,668 base64 characters, so the same text that is refused as
  // utf8 fits under the larger limit.
  choose(scratch / "big.txt");
  r = save({{"name", "big.txt"}, {"content", base64_encode(big)}, {"encoding", "base64"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_whole(scratch / "big.txt"), big);
}

TEST_F(SaveFile, CancelWritesNothing) {
  write_whole(scratch / "keep.txt", "old");
  choose(std::nullopt);
  auto r = save({{"name", "keep.txt"}, {"content", "new"}});
  ASSERT_TRUE(r);
  // Cancel is a successful reply of false, distinct from both true for written and an error.
  EXPECT_EQ(*r, false);
  EXPECT_EQ(read_whole(scratch / "keep.txt"), "old");
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"keep.txt"});
}

TEST_F(SaveFile, FailedWritesKeepTheOriginal) {
  write_whole(scratch / "held.txt", "original");
  struct Case {
    // An empty path is still an answer, unlike nullopt, so it is refused as a destination and not
    // treated as a cancel.
    std::optional<std::filesystem::path> chosen;
    std::string message;
  } cases[] = {
      {std::filesystem::path("relative/name.txt"), "Invalid destination"},
      {std::filesystem::path(), "Invalid destination"},
      {scratch / "missing-folder" / "a.txt", "The destination is unavailable"},
  };
  for (const auto& c : cases) {
    choose(c.chosen);
    auto r = save({{"name", "a.txt"}, {"content", "new"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }

  // The three refusals above have already run, so a skip here loses only the replace case. As a
  // local, the guard is destroyed before the fixture's scratch folder.
  test::ImmutableFile held(scratch / "held.txt");
  if (!held.active()) GTEST_SKIP() << "the file system cannot lock a file here";
  choose(scratch / "held.txt");
  auto r = save({{"name", "held.txt"}, {"content", "new"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The file could not be replaced. Your original file has not changed.");
  EXPECT_EQ(read_whole(scratch / "held.txt"), "original");
  // Covers the earlier cases as well: missing-folder was not created on the way to its error.
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"held.txt"});
}

TEST_F(SaveFile, RefusedBeforeTheDialog) {
  fixture.open("workspace-away", "/org/away/elsewhere");
  auto r = save({{"name", "a.txt"}, {"content", "x"}}, "workspace-away");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Workspace required");
  r = save({{"name", "a:b"}, {"content", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid document");
  // Neither save had an answer queued, and neither got as far as asking for one.
  EXPECT_TRUE(app.dialogs_.saves_shown.empty());
}

}  // namespace
}  // namespace kv3::files
