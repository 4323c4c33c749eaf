/*
 * Lets the player pick a log file, checks the pick and binds it to a profile. The profile location
 * is worked out first, then a blocking worker shows the dialog, opens the chosen file to learn its
 * real path and type, and passes that path to `bind_game_log`. The state lock is taken only in
 * that last step, so it is not held while the dialog is open.
 */
#include "game_companion/connect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "game_companion/blocking.hpp"
#include "game_companion/commands.hpp"
#include "lib/blocking.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;

namespace {

// Equal lengths are required first, which keeps `expected[i]` in range. "Game.LOG" passes and
// "game.log.1" does not.
bool is_game_log_name(std::string_view name) {
  constexpr std::string_view expected = "game.log";
  if (name.size() != expected.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != expected[i]) return false;
  }
  return true;
}

// The final path of an open file, as the kernel reports it.
std::optional<fs::path> final_path_of(int fd) {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // A pipe or socket has a link text such as "pipe:[123]", which is not absolute and gives no
  // path.
  if (ec || !link.is_absolute()) return std::nullopt;
  return link;
}

// Shows the open dialog on the main thread; this worker waits for its answer.
std::optional<fs::path> pick_file_blocking(host::App& app, const std::string& parent_label) {
  host::OpenDialogOptions options;
  options.title = std::string(kChooseTitle);
  options.filters = {{"Game log", {"*.log"}}};
  options.parent_label = parent_label;
  return lib::ask_open_path(app, options);
}

}  // namespace

Result<fs::path> check_chosen_game_log(const fs::path& chosen) {
  if (chosen.empty() || !chosen.is_absolute()) return fail("Choose a local Game.log.");
  // Non-blocking, so a chosen pipe cannot hold the worker.
  int fd = ::open(chosen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("Game.log unavailable.");
  struct stat st {};
  // The result is kept rather than acted on, so the descriptor is closed on every path. Type and
  // final path both come from that descriptor and so describe the same opened file, even if the
  // chosen name is pointed elsewhere meanwhile.
  bool stat_ok = ::fstat(fd, &st) == 0;
  auto final_path = final_path_of(fd);
  ::close(fd);
  // A link count of zero means the file was deleted after it was opened.
  if (!stat_ok || !final_path || st.st_nlink == 0) return fail("Game.log unavailable.");
  // The name is tested on the resolved path: a link called Game.log that leads to other.txt is
  // refused, while a link of another name leading to Game.log passes.
  if (!is_game_log_name(final_path->filename().native()) || !S_ISREG(st.st_mode)) return fail(std::string(kWrongGameLog));
  return std::move(*final_path);
}

Result<ConnectAnswer> choose_game_log(host::App& app, const ProfileLocation& where, std::string_view handle,
                                      const std::string& parent_label) {
  auto chosen = pick_file_blocking(app, parent_label);
  // Closing the dialog is a success with an empty answer, not a failure.
  if (!chosen) return ConnectAnswer{};
  auto game_log = check_chosen_game_log(*chosen);
  if (!game_log) return game_log.failure();
  auto bound = bind_game_log(app.state<State>(), where, *game_log, handle);
  if (!bound) return bound.failure();
  return ConnectAnswer{std::move(*bound)};
}

Result<ConnectAnswer> connect_game_log(host::App& app, std::string_view slug, std::string_view profile_id,
                                       std::string_view handle, const std::string& parent_label) {
  auto where = profile_key_and_path(app.paths().local_data, slug, profile_id, handle);
  if (!where) return where.failure();
  return on_blocking_worker<ConnectAnswer>(
      app, [&app, where = std::move(*where), handle = std::string(handle), parent_label] {
        return choose_game_log(app, where, handle, parent_label);
      });
}

}  // namespace kv3::game_companion
