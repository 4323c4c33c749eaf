// Finds out, from the process file system, whether a process is the game or
// belongs to the Wine prefix in which the game runs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/game_process.hpp"

namespace kv3::platform {

namespace fs = std::filesystem;

namespace {

// Returns at most `limit` bytes, silently cutting the rest. The length comes from gcount(), as
// files under /proc do not report their size. Nothing is returned only if the file cannot be
// opened.
std::optional<std::string> read_small(const fs::path& file, size_t limit = 1 << 20) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(limit);
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The names a process goes by: its process name and the file name of its
// program as the command line gives it (Wine shows the Windows path there).
struct Names {
  std::string comm;
  std::string program;
};

Names names_of(const fs::path& dir) {
  Names n;
  // Linux keeps 15 characters of a process name, exactly the length of "StarCitizen.exe". A longer
  // name is cut and may lose its ".exe", which is why the command line is read as well.
  if (auto comm = read_small(dir / "comm", 64)) {
    n.comm = *comm;
    while (!n.comm.empty() && (n.comm.back() == '\n' || n.comm.back() == '\0')) n.comm.pop_back();
  }
  if (auto cmdline = read_small(dir / "cmdline", 4096)) {
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    // Both separators count: "C:\Games\StarCitizen.exe" and "/games/StarCitizen.exe" both end as
    // "starcitizen.exe".
    auto slash = argv0.find_last_of("\\/");
    n.program = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  }
  n.comm = lower(n.comm);
  n.program = lower(n.program);
  return n;
}

bool ends_with_exe(const std::string& s) { return s.size() > 4 && s.ends_with(".exe"); }

bool named_as_game(const Names& n) { return n.comm == "starcitizen.exe" || n.program == "starcitizen.exe"; }

// The prefix folder of a process: WINEPREFIX, else $HOME/.wine.
std::optional<struct stat> prefix_of(const fs::path& dir) {
  auto env = read_small(dir / "environ");
  if (!env) return std::nullopt;
  std::string prefix, home;
  size_t at = 0;
  while (at < env->size()) {
    auto end = env->find('\0', at);
    if (end == std::string::npos) end = env->size();
    std::string_view entry(env->data() + at, end - at);
    if (entry.starts_with("WINEPREFIX=")) prefix = entry.substr(11);
    if (entry.starts_with("HOME=")) home = entry.substr(5);
    at = end + 1;
  }
  if (prefix.empty() && !home.empty()) prefix = home + "/.wine";
  // A relative path would be resolved against this program's working directory, not the other
  // process's, so it is refused.
  if (prefix.empty() || prefix.front() != '/') return std::nullopt;
  // The folder's identity is returned and not its path: two spellings or a symbolic link still
  // agree in device and inode.
  struct stat st{};
  if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return st;
}

}  // namespace

// The owner must look like a Windows program and share its prefix with a process named as the
// game. The owner is itself among the processes walked, so the game's own process gives true too.
bool wine_prefix_runs_game(int owner_pid, const fs::path& proc) {
  if (owner_pid <= 0) return false;
  fs::path owner_dir = proc / std::to_string(owner_pid);
  auto owner = names_of(owner_dir);
  if (!ends_with_exe(owner.comm) && !ends_with_exe(owner.program)) return false;
  auto owner_prefix = prefix_of(owner_dir);
  if (!owner_prefix) return false;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Only all-digit folders are processes. One that ends during the walk yields empty names and
    // is passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!named_as_game(names_of(it->path()))) continue;
    auto game_prefix = prefix_of(it->path());
    if (game_prefix && game_prefix->st_dev == owner_prefix->st_dev && game_prefix->st_ino == owner_prefix->st_ino)
      return true;
  }
  return false;
}

bool process_is_game(int pid, const fs::path& proc) {
  if (pid <= 0) return false;
  const fs::path dir = proc / std::to_string(pid);
  struct stat st{};
  // The folder's owner is the process's user. A process that has already ended fails the stat.
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
  return named_as_game(names_of(dir));
}

}  // namespace kv3::platform
