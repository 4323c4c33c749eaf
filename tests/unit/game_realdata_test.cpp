/*
 * Replays recorded logs through binding and status passes, with a fresh CompanionApp per log so
 * that no state carries over. The login line in the text supplies the handle that the profile
 * path, the binding and the passes all use.
 */
#include <gtest/gtest.h>

#include <regex>

#include "game_companion/commands.hpp"
#include "game_fixture.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;

// Every real Game.log, bound as a chosen file is, and read by status passes
// until catching up ends.
TEST(GameRealLogs, EveryLogIsReadToTheEnd) {
  const fs::path logs = fs::path(KV3_REALDATA_DIR) / "logs";
  if (!fs::is_directory(logs)) GTEST_SKIP() << "no real Game.log files at " << logs;
  int seen = 0;
  for (const auto& file : fs::directory_iterator(logs)) {
    std::string text = testing::read_file(file.path());
    std::smatch login;
    ASSERT_TRUE(std::regex_search(text, login, std::regex(R"(User Login Success - Handle\[([^\]]+)\])")))
        << file.path();
    const std::string handle = login[1];
    SCOPED_TRACE(file.path().filename().string() + " as " + handle);

    testing::CompanionApp companion;
    auto where = profile_key_and_path(companion.app.paths().local_data, testing::kSlug, testing::kProfileId, handle);
    ASSERT_TRUE(where);
    auto bound = bind_game_log(*companion.state, *where, file.path(), handle);
    ASSERT_TRUE(bound) << bound.error();

    std::optional<CompanionSnapshot> last;
    // Ten passes are the budget for one log; a log still catching up after the tenth fails the
    // assertion below and ends the whole test.
    for (int pass = 0; pass < 10; ++pass) {
      auto answer = run_status_pass(*companion.state, *where, handle, std::nullopt, true);
      ASSERT_TRUE(answer && answer->has_value());
      last = **answer;
      if (!last->catching_up) break;
    }
    ASSERT_FALSE(last->catching_up);
    EXPECT_EQ(last->handle, handle);
    EXPECT_EQ(last->state, "watching");
    EXPECT_EQ(last->recent_events.size() <= 200, true);
    ++seen;
  }
  // A folder that exists but holds no logs fails here, whereas an absent folder skips the test.
  EXPECT_GT(seen, 0);
}

}  // namespace kv3::game_companion
