/*
 * Lists the current Game.log and its backups, and returns one listed log piece by piece as base64.
 * A request passes the profile checks, moves to a blocking worker, copies the log path out of the
 * profile under the state lock, and touches the logs only after that lock is released. The listing
 * is rebuilt for each request and a file is looked up in it by name, so the caller never supplies
 * a path. To read a whole log, the caller repeats the request with a growing offset and the size
 * from the first answer.
 */
#include "game_companion/session_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "game_companion/blocking.hpp"
#include "game_companion/snapshot.hpp"
#include "game_context/text.hpp"
#include "kv3/base/crypto.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotConnected = "Connect Game.log in Settings → Game Companion first.";
constexpr std::string_view kGone = "That log is no longer in the game folder.";
constexpr std::string_view kChanged = "The log changed while it was being read. Try again.";
constexpr std::string_view kUnreadable = "The log could not be read.";

// A regular file by its own metadata (links are not followed).
std::optional<struct stat> regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// A time before the epoch is negative and would turn into a huge unsigned number, sorting as the
// newest log, so it becomes 0.
uint64_t unix_seconds(const struct stat& st) { return st.st_mtim.tv_sec > 0 ? uint64_t(st.st_mtim.tv_sec) : 0; }

// Compares what follows the last dot, ignoring ASCII case: "a.LOG" passes, while "a.log.bak",
// "log" and ".log" do not.
bool has_log_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "log"[i]) return false;
  }
  return true;
}

nlohmann::ordered_json listing_json(const std::optional<std::string>& channel,
                                    const std::vector<SessionLogEntry>& logs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["channel"] = channel ? nlohmann::ordered_json(*channel) : nlohmann::ordered_json(nullptr);
  auto list = nlohmann::ordered_json::array();
  for (const auto& e : logs) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = e.name;
    item["bytes"] = e.bytes;
    item["modified"] = e.modified;
    item["current"] = e.current;
    list.push_back(std::move(item));
  }
  out["logs"] = std::move(list);
  return out;
}

// Reads [start, end) of a listed log, at most one chunk.
Result<std::string> read_piece(const SessionLogEntry& entry, std::optional<uint64_t> offset,
                               std::optional<uint64_t> size, uint64_t& end) {
  // The listing saw a regular file and no link; it must still be one.
  int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("The log could not be opened.");
  // Closes the descriptor on each return below, including the failures.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asks the open descriptor and not the path, so the answer holds for the very file being read
  // even if the name now points elsewhere.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string(kUnreadable));
  if (!S_ISREG(st.st_mode)) return fail("The log could not be opened.");
  const uint64_t length = uint64_t(st.st_size);
  // With a size given, reading stops at that earlier length even if the log has grown since, which
  // keeps the pieces consistent. A log now shorter than that size is reported as changed.
  end = size.value_or(length);
  const uint64_t start = offset.value_or(0);
  if (end > kMaxSessionLogBytes) return fail("That log is larger than 16 MB.");
  if (end < start || length < end) return fail(std::string(kChanged));
  // A log of 5,000,000 bytes takes three requests: offsets 0 and 2,000,000 give full chunks and
  // 4,000,000 gives the last 1,000,000. An offset equal to `end` gives an empty piece.
  const uint64_t want = std::min(end - start, kSessionLogChunk);
  std::string bytes(want, '\0');
  uint64_t got = 0;
  // pread may return fewer bytes than asked, so it is repeated until the piece is full; 0 means
  // the file ended early.
  while (got < want) {
    ssize_t n = ::pread(fd, bytes.data() + got, want - got, off_t(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(kChanged));
    got += uint64_t(n);
  }
  return bytes;
}

}  // namespace

// canonical follows links, so a link to another folder changes the parent and a link to a
// neighbour changes the name; either one fails the comparison.
bool resolves_directly_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  return resolved.parent_path() == folder && resolved.filename() == path.filename();
}

std::vector<SessionLogEntry> list_session_logs(const fs::path& game_log) {
  std::vector<SessionLogEntry> out;
  if (!game_log.has_parent_path()) return out;
  std::error_code ec;
  fs::path game_folder = fs::canonical(game_log.parent_path(), ec);
  if (ec) return out;

  if (auto st = regular_file(game_log); st && resolves_directly_inside(game_log, game_folder))
    out.push_back({"Game.log", uint64_t(st->st_size), unix_seconds(*st), true, game_log});

  // Built on the canonical game folder, so once the check below passes this path is canonical too
  // and can serve as `folder` for the entries inside.
  const fs::path backups_folder = game_folder / "logbackups";
  if (!resolves_directly_inside(backups_folder, game_folder)) return out;
  std::vector<SessionLogEntry> backups;
  fs::directory_iterator it(backups_folder, ec);
  // An error while stepping ends the loop but keeps the backups found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    if (name == ".." || !has_log_extension(name)) continue;
    auto st = regular_file(path);
    if (!st || !resolves_directly_inside(path, backups_folder)) continue;
    if (name.size() > kMaxBackupNameBytes || !game_context::is_valid_utf8(name)) continue;
    backups.push_back({name, uint64_t(st->st_size), unix_seconds(*st), false, path});
  }
  // Sorting comes before the cut, so the oldest backups are the ones dropped; equal times keep the
  // order in which the folder was read.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const SessionLogEntry& a, const SessionLogEntry& b) { return a.modified > b.modified; });
  if (backups.size() > kMaxBackups) backups.resize(kMaxBackups);
  for (auto& b : backups) out.push_back(std::move(b));
  return out;
}

Result<nlohmann::ordered_json> read_session_log(State& state, const ProfileLocation& where,
                                                const SessionLogRequest& request) {
  fs::path game_log;
  {
    auto profiles = state.profiles.lock();
    if (profiles.poisoned()) return fail(std::string(kUnavailable));
    auto opened = open_profile(*profiles, where.key, where.file);
    if (!opened) return opened.failure();
    const GameProfile& p = **opened;
    if (!p.collection.enabled || !p.collection.path) return fail(std::string(kNotConnected));
    // The path is copied because `p` may not be used once the lock is released.
    game_log = *p.collection.path;
  }
  // The listing and the reading run without the lock.
  auto channel = channel_of(game_log);
  auto logs = list_session_logs(game_log);
  auto out = listing_json(channel, logs);
  if (!request.file) return out;

  auto entry = std::find_if(logs.begin(), logs.end(), [&](const SessionLogEntry& e) { return e.name == *request.file; });
  if (entry == logs.end()) return fail(std::string(kGone));
  uint64_t end = 0;
  auto piece = read_piece(*entry, request.offset, request.size, end);
  if (!piece) return piece.failure();
  // A chunk can begin or end inside a multi-byte character, so the raw bytes travel as base64 and
  // not as JSON text.
  out["chunk"] = base64_encode(*piece);
  out["size"] = end;
  return out;
}

Result<nlohmann::ordered_json> game_session_logs_body(host::App& app, std::string_view slug,
                                                      std::string_view profile_id, std::string_view handle,
                                                      const SessionLogRequest& request) {
  auto where = profile_key_and_path(app.paths().local_data, slug, profile_id, handle);
  if (!where) return where.failure();
  State& state = app.state<State>();
  // The location and request are held by value in the job; only the state is shared by reference
  // and must outlive it.
  return on_blocking_worker<nlohmann::ordered_json>(
      app, [&state, where = std::move(*where), request] { return read_session_log(state, where, request); });
}

}  // namespace kv3::game_companion
