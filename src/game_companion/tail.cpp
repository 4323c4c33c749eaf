#include "game_companion/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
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

  // Reads up to `n` bytes at `offset` into `buffer`, retrying interrupted and
  // short reads until the file's end; the count, or none on an error. A read
  // that comes up short at or past `end` (the size measured for this pass)
  // has reached the end: no further read to learn it.
  std::optional<size_t> read_into(uint64_t offset, char* buffer, size_t n, uint64_t end) const {
    size_t have = 0;
    while (have < n) {
      ssize_t got = ::pread(fd_, buffer + have, n - have, static_cast<off_t>(offset + have));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (got == 0) break;
      have += static_cast<size_t>(got);
      if (have < n && offset + have >= end) break;
    }
    return have;
  }
  bool read_exactly(uint64_t offset, size_t n, std::string& out, uint64_t end) const {
    out.resize(n);
    const auto got = read_into(offset, out.data(), n, end);
    return got && *got == n;
  }

 private:
  int fd_;
};

// The buffers of a pass, kept by the thread for its next pass: a catch-up
// allocates (and the kernel maps) nothing of the size of what it reads. The
// bytes are the kept tail of the last pass, read again to check it, then up
// to 1 MiB of new bytes.
struct Scratch {
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kTailBytes + kReadChunk);
  std::string text;
};
Scratch& pass_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// What pages can see of the reading; a pass that changes any of it raises
// the revision.
auto summary(const GameProfile& p) {
  return std::make_tuple(p.collection.entries.size(), p.suggestions.size(), p.log_handle, p.shard,
                         p.position ? std::optional<std::string>(p.position->observed_at) : std::nullopt,
                         p.context.revision, p.session_started_at, p.session_ended_at, p.reading.catching_up,
                         p.reading.message);
}

// The file has the size read so far but another last-write time.
enum class Touch { No, Maybe, Yes };
Touch same_size_touch(const LogReading& r, int64_t written) {
  if (!r.last_write || written < *r.last_write) return Touch::Yes;
  // Bytes taken past the size measured last time carry a newer time.
  if (r.write_time == WriteTime::ReadAhead) return Touch::No;
  // A newer time alone may be an append between its two updates: a touch
  // only when the next pass still finds no new bytes.
  return r.write_time == WriteTime::Suspect ? Touch::Yes : Touch::Maybe;
}

}  // namespace

void start_reading_over(GameProfile& p) {
  auto& r = p.reading;
  r.catching_up = true;
  r.offset = 0;
  r.head.clear();
  r.tail.clear();
  r.pending.clear();
  r.write_time = WriteTime::Settled;
  forget_log_state(p, Forget::Log);
}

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
    r.write_time = WriteTime::Settled;
    if (r.message) {
      r.message.reset();
      p.revision += 1;
    }
    return;
  }

  // One read gives the tail kept from the last pass, to check that the file
  // still holds it, and the new bytes after it (up to the end of the file,
  // which may be past the size measured above when the game is writing,
  // never more than 1 MiB); and the head too when it begins the file.
  const bool shrunk = size < r.offset;
  const size_t kept = shrunk ? 0 : r.tail.size();
  uint64_t from = shrunk ? 0 : r.offset - kept;
  Scratch& scratch = pass_scratch();
  auto got = file.read_into(from, scratch.bytes.get(), kept + kReadChunk, size);
  if (!got) return;
  std::string_view window(scratch.bytes.get(), *got);
  if (window.size() < kept) return;

  const size_t head_size = static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes));
  std::string head;
  if (from == 0 && window.size() >= head_size)
    head.assign(window.substr(0, head_size));
  else if (!file.read_exactly(0, head_size, head, size))
    return;

  bool reset = shrunk;
  Touch touch = Touch::No;
  if (!shrunk) {
    if (!r.head.empty() && !head.starts_with(r.head))
      reset = true;
    else if (window.substr(0, kept) != r.tail)
      reset = true;
    else if (!r.catching_up && size == r.offset && r.last_write != written) {
      touch = same_size_touch(r, written);
      reset = touch == Touch::Yes;
    }
  }
  if (reset) start_reading_over(p);
  r.head = std::move(head);
  if (reset && from != 0) {
    // The kept tail is gone: read again from the first byte.
    got = file.read_into(0, scratch.bytes.get(), kReadChunk, size);
    if (!got) return;
    window = std::string_view(scratch.bytes.get(), *got);
  }

  const std::string_view fresh = window.substr(reset ? 0 : kept, kReadChunk);
  const size_t n = fresh.size();
  r.offset += n;

  if (n > 0) {
    if (n >= kTailBytes) {
      r.tail.assign(fresh.substr(n - kTailBytes));
    } else {
      if (r.tail.size() > kTailBytes - n) r.tail.erase(0, r.tail.size() - (kTailBytes - n));
      r.tail.append(fresh);
    }
  }

  // Each pass decodes its own bytes; a character cut at the 1 MiB border
  // becomes replacement characters. The new lines are parsed where they were
  // read (the parser decodes line by line); only the pending line and the
  // first new line are joined.
  std::string_view first, rest;
  auto first_feed = fresh.find('\n');
  scratch.text.assign(r.pending);
  if (first_feed == std::string_view::npos) {
    game_context::append_utf8_lossy(scratch.text, fresh);
    r.pending = take_text_within_limit(scratch.text, kMaxPendingChars);
  } else {
    auto last_feed = fresh.rfind('\n');
    game_context::append_utf8_lossy(scratch.text, fresh.substr(0, first_feed + 1));
    first = scratch.text;
    rest = fresh.substr(first_feed + 1, last_feed - first_feed);
    r.pending = take_text_within_limit(game_context::decode_utf8_lossy(fresh.substr(last_feed + 1)), kMaxPendingChars);
  }
  parse_log_lines(p, first, rest, expected_handle);

  r.last_read_at = game_context::unix_now(clock);
  // A suspected touch keeps the old time, so that the next pass sees the
  // same difference and decides.
  if (touch == Touch::Maybe && n == 0) {
    r.write_time = WriteTime::Suspect;
  } else {
    r.last_write = written;
    r.write_time = r.offset > size ? WriteTime::ReadAhead : WriteTime::Settled;
  }
  r.message.reset();
  if (r.offset >= size) r.catching_up = false;
  if (summary(p) != before) p.revision += 1;
}

}  // namespace kv3::game_companion
