/*
 * Checks two process rules against a made-up /proc tree in a temporary folder.
 * wine_prefix_runs_game accepts a Wine process when the game runs in the same prefix, and
 * process_is_game accepts only the game's own process. Processes are added step by step, so an
 * answer for one pid can change once another appears.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "game_fixture.hpp"
#include "platform/clipboard.hpp"
#include "platform/game_process.hpp"

namespace kv3::platform {

namespace fs = std::filesystem;
using testing::write_file;

// The owner rule over a made-up process table.
class WineOwner : public ::testing::Test {
 protected:
  void process(int pid, const std::string& comm, const std::string& argv0, const std::string& environ) {
    fs::path p = dir.path() / "proc" / std::to_string(pid);
    fs::create_directories(p);
    write_file(p / "comm", comm + "\n");
    // The length is needed because the literal begins with a NUL and would otherwise make an empty
    // string. Its 8 bytes end argv0, add "--flag" and end that too.
    write_file(p / "cmdline", argv0 + std::string("\0--flag\0", 8));
    write_file(p / "environ", environ);
  }
  bool accepted(int pid) { return wine_prefix_runs_game(pid, dir.path() / "proc"); }
  std::string env(const std::string& entries) {  // "A=1;B=2" -> NUL-separated
    std::string out = entries;
    for (char& c : out)
      if (c == ';') c = '\0';
    return out + '\0';
  }

  testing::TempDir dir;
};

TEST_F(WineOwner, SamePrefixAsTheGame) {
  fs::path home = dir.path() / "home";
  // The prefix folders have to exist: pid 32 below is refused for naming a missing one.
  fs::create_directories(home / ".wine");
  fs::create_directories(dir.path() / "proton" / "pfx");
  const std::string proton = (dir.path() / "proton" / "pfx").string();

  process(10, "explorer.exe", "C:\\windows\\system32\\explorer.exe", env("HOME=" + home.string()));
  // Pid 10 names no prefix and falls back to its HOME, while this one spells out the same folder
  // with a trailing slash. Comparing the raw text would miss the match.
  process(11, "StarCitizen.exe", "C:\\Games\\StarCitizen.exe", env("WINEPREFIX=" + home.string() + "/.wine/"));
  EXPECT_TRUE(accepted(10)) << "the default prefix is $HOME/.wine";

  process(20, "explorer.exe", "C:\\windows\\system32\\explorer.exe", env("WINEPREFIX=" + proton));
  EXPECT_FALSE(accepted(20)) << "the game runs in another prefix";
  // Here comm does not name the game, so only the last part of argv0 can. The useless HOME shows
  // that WINEPREFIX comes first.
  process(21, "wine64-preload", "Z:\\X\\STARCITIZEN.EXE", env("WINEPREFIX=" + proton + ";HOME=/nowhere"));
  EXPECT_TRUE(accepted(20)) << "any letter case, from the command line";

  // Shares the game's prefix and is still refused, so the prefix alone is not enough.
  process(30, "bash", "/usr/bin/bash", env("WINEPREFIX=" + proton));
  EXPECT_FALSE(accepted(30)) << "not a Wine process";
  process(31, "notepad.exe", "notepad.exe", env("WINEPREFIX=relative/pfx"));
  EXPECT_FALSE(accepted(31)) << "a relative prefix";
  process(32, "notepad.exe", "notepad.exe", env("WINEPREFIX=" + proton + "/missing"));
  EXPECT_FALSE(accepted(32));
  EXPECT_FALSE(accepted(99)) << "no such process";
  EXPECT_FALSE(accepted(0));
}

// The screen reader's rule: the window's own process must be the game.
TEST_F(WineOwner, OnlyTheGameItselfIsTheGame) {
  process(10, "StarCitizen.exe", "C:\\Games\\StarCitizen\\Bin64\\StarCitizen.exe", env("HOME=/h"));
  process(11, "wine64-preload", "Z:\\X\\STARCITIZEN.EXE", env("HOME=/h"));
  // Linux keeps only 15 characters of comm, hence the cut ".ex".
  process(12, "RSI Launcher.ex", "C:\\Program Files\\RSI Launcher\\RSI Launcher.exe", env("HOME=/h"));
  process(13, "explorer.exe", "C:\\windows\\explorer.exe", env("HOME=/h"));
  const auto is_game = [&](int pid) { return process_is_game(pid, dir.path() / "proc"); };
  EXPECT_TRUE(is_game(10));
  EXPECT_TRUE(is_game(11)) << "any letter case, from the first argument";
  EXPECT_FALSE(is_game(12)) << "the launcher in the same prefix";
  EXPECT_FALSE(is_game(13));
  EXPECT_FALSE(is_game(99));
  // Giving a folder to another user needs root, so other runs skip this check.
  if (getuid() == 0) {
    ASSERT_EQ(chown((dir.path() / "proc" / "10").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(is_game(10)) << "a process of another user";
  }
}

}  // namespace kv3::platform
