#include "kv3/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace kv3 {
namespace {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kTempSuffixLength = 12;

std::string temp_prefix(const std::string& name) { return "." + name + ".tmp-"; }

std::string temp_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  auto v = rng();
  for (size_t i = 0; i < kTempSuffixLength; ++i, v >>= 4) s += kHex[v & 15];
  return s;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) return false;
  return name.substr(prefix.size()).find_first_not_of(kHex) == std::string_view::npos;
}

// When this process began, in whole seconds of the clock that stamps files
// (the coarse real time), so that every temporary file it makes carries that
// second or a later one, on any file system that keeps at least seconds. A
// forked child is a process of its own.
int64_t file_clock_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}
std::atomic<int64_t> g_process_start{file_clock_seconds()};
[[maybe_unused]] const int g_fork_hook =
    ::pthread_atfork(nullptr, nullptr, [] { g_process_start.store(file_clock_seconds()); });

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  if (name.empty()) return;
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const std::string prefix = temp_prefix(name);
  const int64_t started = g_process_start.load();
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temp_name(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < started) (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

std::optional<AtomicWriteFailure> write_file_atomic_checked(const std::filesystem::path& target,
                                                            std::string_view bytes) {
  auto failed = [](AtomicStep step, std::string detail) {
    return std::optional<AtomicWriteFailure>(AtomicWriteFailure{step, std::move(detail)});
  };
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string name = target.filename().string();
  if (name.empty()) return failed(AtomicStep::CreateTemp, "no file name in " + target.string());
  remove_stale_temporaries(target);

  int fd = -1;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / (temp_prefix(name) + temp_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return failed(AtomicStep::CreateTemp, errno_text("cannot create " + temp.string(), errno));
  }
  if (fd < 0) return failed(AtomicStep::CreateTemp, "cannot create a temporary file in " + dir.string());
  TempFile file(fd, temp);

  // A replaced file keeps its read and write bits (settings may be private),
  // but its owner always reads and writes it: a file saved unreadable would be
  // read back as the defaults. A link in the target's place is replaced, not
  // followed, so the mode of what it points to is not taken either.
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(file.fd(), (old.st_mode & 0666) | S_IRUSR | S_IWUSR) != 0)
      return failed(AtomicStep::Write, errno_text("cannot set mode", errno));
  }

  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(file.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(AtomicStep::Write, errno_text("cannot write " + temp.string(), errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(file.fd()) != 0) return failed(AtomicStep::Write, errno_text("cannot flush " + temp.string(), errno));
  if (file.close() != 0) return failed(AtomicStep::Write, errno_text("cannot close " + temp.string(), errno));
  if (::rename(file.path().c_str(), target.c_str()) != 0)
    return failed(AtomicStep::Replace, errno_text("cannot replace " + target.string(), errno));
  file.release();

  // Make the rename itself durable; the new content is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (auto failure = write_file_atomic_checked(target, bytes)) return fail(std::move(failure->detail));
  return {};
}

ReadResult read_file_limited(const std::filesystem::path& path, uint64_t max_bytes, bool follow_links) {
  auto failure = [](ReadError kind, std::string detail) {
    return ReadResult{std::nullopt, ReadFailure{kind, std::move(detail)}};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return failure(ReadError::NotFound, errno_text(path.string(), err));
    if (err == ELOOP) return failure(ReadError::Unreadable, path.string() + " is a symbolic link");
    return failure(ReadError::Unreadable, errno_text(path.string(), err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(ReadError::Unreadable, errno_text(path.string(), errno));
  if (!S_ISREG(st.st_mode)) return failure(ReadError::Unreadable, path.string() + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return failure(ReadError::TooLarge, path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");

  // The file may grow while it is read: read at most one byte past the limit.
  const uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > max_bytes) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, have + 65536)));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(ReadError::Unreadable, errno_text(path.string(), errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes)
    return failure(ReadError::TooLarge, path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  out.resize(have);
  return ReadResult{std::move(out), std::nullopt};
}

ReadResult read_saved_file(const std::filesystem::path& path, uint64_t max_bytes) {
  remove_stale_temporaries(path);
  return read_file_limited(path, max_bytes);
}

}  // namespace kv3

namespace kv3 {
namespace {

constexpr size_t kMaxNameBytes = 200;

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 character.
std::string utf8_prefix(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return std::string(text.substr(0, bytes));
}

// Where the extension starts ("report.csv" -> 6); npos for none or a leading dot only.
size_t extension_start(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string::npos : dot;
}

}  // namespace

std::string safe_file_name(std::string_view suggested, std::string_view fallback) {
  size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
  size_t first = name.find_first_not_of(' '), last = name.find_last_not_of(' ');
  name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
  if (name.empty() || name == "." || name == "..") return std::string(fallback);
  if (name.size() > kMaxNameBytes) {
    size_t dot = extension_start(name);
    std::string extension = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    name = utf8_prefix(name, kMaxNameBytes - extension.size()) + extension;
  }
  return name;
}

std::string numbered_file_name(const std::string& name, int n) {
  if (n == 0) return name;
  size_t dot = extension_start(name);
  const std::string number = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos) return name + number;
  return name.substr(0, dot) + number + name.substr(dot);
}

Result<std::filesystem::path> move_into_place_unique(const std::filesystem::path& temp,
                                                     const std::filesystem::path& folder, const std::string& name) {
  for (int n = 0; n < 10000; ++n) {
    const std::filesystem::path target = folder / numbered_file_name(name, n);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without no-replace renames: a hard link never replaces either.
      if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return target;
      }
      err = errno;
    }
    if (err != EEXIST) return fail(errno_text("move into place", err));
  }
  return fail("no free name for " + name);
}

}  // namespace kv3
