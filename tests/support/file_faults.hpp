#pragma once
// Files for tests: a scratch folder removed at the end, and a file made
// immutable so that replacing it fails the way a file held open by another
// program does elsewhere (root may still write everything else).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv3::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of the entries in the folder (or a subfolder), sorted.
  std::vector<std::string> entries(const std::filesystem::path& sub = {}) const;

 private:
  std::filesystem::path path_;
};

// While it lives, the file cannot be renamed over, removed or written.
// `active()` is false where the file system or the user cannot do this.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path);
  ~ImmutableFile();
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path path_;
  bool active_ = false;
};

// Kills a process that saves in a loop, `runs` times: each run forks a child
// that calls `save(n)` with n = 0, 1, 2, ... until it is killed; the parent
// waits for its first finished save, lets it go on for a random 0 to 2 ms,
// kills it, and calls `check(run)` on what it left.
void kill_saving_processes(int runs, const std::function<void(int n)>& save, const std::function<void(int run)>& check);

// Runs `work` in a forked child that starts after every entry of `folder` was
// last changed (in whole seconds: a later start of the program), and waits
// for it; false when the child did not exit normally.
bool run_in_later_process(const std::filesystem::path& folder, const std::function<void()>& work);

// Names of the entries in a folder, sorted; none where it cannot be listed.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

std::string read_whole(const std::filesystem::path& path);
void write_whole(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kv3::test
