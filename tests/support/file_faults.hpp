#pragma once
// Files for tests: a scratch folder removed at the end, and a file made
// immutable so that replacing it fails the way a file held open by another
// program does elsewhere (root may still write everything else).
#include <filesystem>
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

std::string read_whole(const std::filesystem::path& path);
void write_whole(const std::filesystem::path& path, const std::string& bytes);

}  // namespace kv3::test
