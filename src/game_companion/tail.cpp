#include "game_companion/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "game_companion/log_parser.hpp"
#include "game_companion/profiles.hpp"
#include "game_context/log_line.hpp"
#include "game_context/text.hpp"

namespace kv3::game_companion {

namespace {

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  // Reads up to `n` bytes at `offset`, retrying interrupted and short reads;
  // false on an error.
  bool read_at(uint64_t offset, size_t n, std::string& out) const {
    out.resize(n);
    size_t have = 0;
    while (have < n) {
      ssize_t got = ::pread(fd_, out.data() + have, n - have, static_cast<off_t>(offset + have));
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
    out.resize(have);
    return true;
  }
  bool read_exactly(uint64_t offset, size_t n, std::string& out) const { return read_at(offset, n, out) && out.size() == n; }

 private:
  int fd_;
};

// What pages can see of the reading; a pass that changes any of it raises
// the revision.
auto summary(const GameProfile& p) {
  return std::make_tuple(p.collection.entries.size(), p.suggestions.size(), p.log_handle, p.shard,
                         p.position ? std::optional<std::string>(p.position->observed_at) : std::nullopt,
                         p.context.revision, p.session_started_at, p.session_ended_at, p.reading.catching_up,
                         p.reading.message);
}

void reset_reading(GameProfile& p) {
  p.reading.catching_up = true;
  p.reading.offset = 0;
  p.reading.tail.clear();
  p.reading.pending.clear();
  forget_log_state(p, Forget::Log);
}

}  // namespace

std::string take_text_within_limit(std::string_view text, size_t limit) {
  return std::string(game_context::take_chars(text, limit));
}

void read_new_log_lines(GameProfile& p, std::string_view expected_handle, const Clock& clock) {
  if (!p.collection.enabled || !p.collection.path) return;
  auto before = summary(p);
  auto& r = p.reading;

  // The game keeps writing, renaming and deleting the file meanwhile: nothing
  // here holds it. A link is not followed, and a special file never blocks.
  int fd = ::open(p.collection.path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return;  // a symbolic link: not a regular file
    if (r.message != kWaitingForLog) {
      r.message = std::string(kWaitingForLog);
      p.revision += 1;
    }
    return;
  }
  File file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;

  if (!r.catching_up && r.offset == size && r.last_write == written) {
    if (r.message) {
      r.message.reset();
      p.revision += 1;
    }
    return;
  }

  std::string head;
  if (!file.read_exactly(0, static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes)), head)) return;

  bool reset = false;
  if (size < r.offset) {
    reset = true;
  } else {
    std::string tail_now;
    if (!r.tail.empty() && !file.read_exactly(r.offset - r.tail.size(), r.tail.size(), tail_now)) return;
    if (!r.head.empty() && (head.size() < r.head.size() || head.compare(0, r.head.size(), r.head) != 0))
      reset = true;
    else if (tail_now != r.tail)
      reset = true;
    else if (!r.catching_up && size == r.offset && r.last_write != written)
      reset = true;
  }
  if (reset) reset_reading(p);

  r.head = std::move(head);
  std::string bytes;
  // Up to the end of the file (what the game adds meanwhile included, within
  // reason) and never more than 1 MiB.
  const uint64_t left = size > r.offset ? size - r.offset : 0;
  if (!file.read_at(r.offset, static_cast<size_t>(std::min<uint64_t>(kReadChunk, left + 65536)), bytes)) return;
  const size_t n = bytes.size();
  r.offset += n;

  if (n > 0) {
    if (n >= kTailBytes) {
      r.tail.assign(bytes, n - kTailBytes, kTailBytes);
    } else {
      std::string kept = r.tail.size() > kTailBytes - n ? r.tail.substr(r.tail.size() - (kTailBytes - n)) : r.tail;
      r.tail = kept + bytes;
    }
  }

  // Each pass decodes its own bytes; a character cut at the 1 MiB border
  // becomes replacement characters.
  std::string text = std::move(r.pending);
  game_context::append_utf8_lossy(text, bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  auto last_feed = text.rfind('\n');
  size_t complete = last_feed == std::string::npos ? 0 : last_feed + 1;
  r.pending = take_text_within_limit(std::string_view(text).substr(complete), kMaxPendingChars);
  text.resize(complete);
  parse_log_lines(p, text, expected_handle);

  r.last_read_at = game_context::unix_now(clock);
  r.last_write = written;
  r.message.reset();
  if (r.offset >= size) r.catching_up = false;
  if (summary(p) != before) p.revision += 1;
}

}  // namespace kv3::game_companion
