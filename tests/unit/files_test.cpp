#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "kv3/base/files.hpp"

namespace kv3 {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv3-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(target, std::string("se\0cond", 7)));
  EXPECT_EQ(slurp(target), std::string("se\0cond", 7));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

// A settings file the owner cannot read would be read back as the defaults
// (root reads any file, so the mode bits themselves are compared). Execute
// and special bits are never carried over to a saved file.
TEST_F(Files, AReplacedFileKeepsItsReadAndWriteBitsAndItsOwnerAlwaysReadsAndWrites) {
  const struct {
    mode_t old_mode, saved_mode;
  } cases[] = {{0000, 0600}, {0400, 0600}, {0044, 0644}, {0640, 0640}, {0755, 0644}, {04777, 0666}, {02660, 0660}};
  for (const auto& c : cases) {
    const auto target = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    ASSERT_EQ(::chmod(target.c_str(), c.old_mode), 0);
    ASSERT_TRUE(write_file_atomic(target, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.saved_mode) << std::oct << c.old_mode;
    EXPECT_EQ(slurp(target), "new");
  }
}

// A link planted at the target is replaced by the saved file, which takes
// none of the mode of what the link points to; that file stays as it was.
TEST_F(Files, ALinkAtTheTargetIsReplacedWithoutTakingTheModeOfWhatItPointsTo) {
  const auto planted = dir_ / "planted";
  std::ofstream(planted) << "planted";
  ASSERT_EQ(::chmod(planted.c_str(), 04777), 0);
  const auto target = dir_ / "placements.json";
  fs::create_symlink(planted, target);
  const mode_t umask_before = ::umask(022);
  const bool saved = static_cast<bool>(write_file_atomic(target, "new"));
  ::umask(umask_before);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(target), "new");
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04777u);
  EXPECT_EQ(slurp(planted), "planted");
}

TEST_F(Files, FailedWriteKeepsTheOldFile) {
  // A file size limit makes the write of the temporary file fail part-way
  // (works as root, unlike a read-only folder).
  const auto target = dir_ / "keep.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto status = write_file_atomic(target, "much longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(status);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.json"});
}

TEST_F(Files, FailedRenameRemovesTheTemporaryFile) {
  // A directory in the target's place makes the final replace step fail
  // after the temporary file was written; this works as root too.
  const auto target = dir_ / "occupied";
  fs::create_directories(target / "inside");
  auto status = write_file_atomic(target, "data");
  EXPECT_FALSE(status);
  EXPECT_NE(status.error().find("occupied"), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"occupied"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "x", "data"));
}

// Temporary files that a process killed while saving left behind go when the
// file is next saved or read: only the atomic write's own names, only files
// older than this process.
TEST_F(Files, StaleTemporariesGoAtTheNextSaveOrRead) {
  const auto before_this_process = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto make = [&](const std::string& name, bool old) {
    std::ofstream(dir_ / name) << "left over";
    if (old) fs::last_write_time(dir_ / name, before_this_process);
  };
  const std::vector<std::string> kept = {
      ".other.json.tmp-0123456789ab",    // another file's
      ".x.json.tmp-0123456789AB",        // not the write's own name
      ".x.json.tmp-0123456789a",         //
      ".x.json.tmp-0123456789abc",       //
      "x.json.tmp-0123456789ab",         //
      ".x.json.tmp-fedcba987654",        // made by this process (a save under way)
      ".x.json.tmp-aaaaaaaaaaaa",        // a link, not a file
  };
  for (const auto& save_or_read : {+[](const fs::path& t) { (void)write_file_atomic(t, "new"); },
                                   +[](const fs::path& t) { (void)read_saved_file(t, 100); }}) {
    for (const auto& name : kept) fs::remove(dir_ / name);
    make(".x.json.tmp-0123456789ab", true);
    make(".x.json.tmp-000000000000", true);
    for (const auto& name : {kept[0], kept[1], kept[2], kept[3], kept[4]}) make(name, true);
    make(kept[5], false);
    fs::create_symlink("/nonexistent", dir_ / kept[6]);
    save_or_read(dir_ / "x.json");
    auto left = names();
    left.erase(std::remove(left.begin(), left.end(), "x.json"), left.end());
    auto expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

TEST_F(Files, LimitedRead) {
  const auto small = dir_ / "small";
  ASSERT_TRUE(write_file_atomic(small, "12345"));
  fs::create_symlink(small, dir_ / "link");
  fs::create_directories(dir_ / "sub");

  const struct {
    fs::path path;
    uint64_t limit;
    bool follow;
    std::optional<std::string> bytes;
    std::optional<ReadError> error;
  } cases[] = {
      {small, 5, true, "12345", std::nullopt},
      {small, 4, true, std::nullopt, ReadError::TooLarge},
      {small, UINT64_MAX, true, "12345", std::nullopt},
      {dir_ / "link", 5, true, "12345", std::nullopt},
      {dir_ / "link", 5, false, std::nullopt, ReadError::Unreadable},
      {dir_ / "absent", 5, true, std::nullopt, ReadError::NotFound},
      {dir_ / "sub", 5, true, std::nullopt, ReadError::Unreadable},
  };
  for (const auto& c : cases) {
    auto r = read_file_limited(c.path, c.limit, c.follow);
    EXPECT_EQ(r.bytes, c.bytes) << c.path;
    EXPECT_EQ(r.failure.has_value(), c.error.has_value()) << c.path;
    if (r.failure && c.error) {
      EXPECT_EQ(r.failure->kind, *c.error) << c.path << ": " << r.failure->detail;
    }
  }
  // A device that never ends is cut at the limit, not read forever.
  auto zero = read_file_limited("/dev/zero", 10);
  EXPECT_FALSE(zero.ok());
}

TEST(DownloadNames, SuggestedNamesAreMadeSafe) {
  struct Case {
    std::string suggested, expected;
  };
  const std::string long_stem(300, 'n');
  for (const Case& c : std::vector<Case>{{"report.csv", "report.csv"},
                                         {"../../etc/passwd", "passwd"},
                                         {"..\\windows\\odd.txt", "odd.txt"},
                                         {"a\x01" "b\tc\x7f.txt", "abc.txt"},
                                         {"  spaced.txt  ", "spaced.txt"},
                                         {"", "download"},
                                         {"..", "download"},
                                         {"folder/", "download"},
                                         {long_stem + ".csv", std::string(196, 'n') + ".csv"},
                                         {std::string(199, 'n') + "\xc3\xa9", std::string(199, 'n')}}) {
    EXPECT_EQ(safe_file_name(c.suggested, "download"), c.expected) << c.suggested;
  }
  EXPECT_EQ(numbered_file_name("report.csv", 0), "report.csv");
  EXPECT_EQ(numbered_file_name("report.csv", 2), "report (2).csv");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_file_name(".profile", 1), ".profile (1)");
  EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
}

TEST_F(Files, MovingIntoPlaceNeverReplacesAFile) {
  std::ofstream(dir_ / "report.csv") << "mine";
  std::ofstream(dir_ / "report (1).csv") << "mine too";
  for (const char* expected : {"report (2).csv", "report (3).csv"}) {
    std::ofstream(dir_ / ".temp") << expected;
    auto placed = move_into_place_unique(dir_ / ".temp", dir_, "report.csv");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, dir_ / expected);
    EXPECT_EQ(slurp(*placed), expected);
  }
  EXPECT_EQ(slurp(dir_ / "report.csv"), "mine");
  EXPECT_EQ(slurp(dir_ / "report (1).csv"), "mine too");
  EXPECT_EQ(names(), (std::vector<std::string>{"report (1).csv", "report (2).csv", "report (3).csv", "report.csv"}));
  EXPECT_FALSE(move_into_place_unique(dir_ / ".gone", dir_, "x.txt")) << "no temporary file";
}

}  // namespace
}  // namespace kv3
