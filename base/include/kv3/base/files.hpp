#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kv3/base/result.hpp"

namespace kv3 {

// Writes `bytes` to a temporary file in the target's folder, flushes it to disk
// and renames it over the target in one step. On failure the previous file is
// untouched and no temporary file is left. The failure text is technical.
// Temporary files of the target that a process killed while saving left
// behind are removed first (see remove_stale_temporaries).
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporary files of `target` that the atomic write names (only
// its own pattern) and that are older than this process: a process that
// ended while saving left them. Never fails; readers of atomically saved files
// call it too.
void remove_stale_temporaries(const std::filesystem::path& target);

// The same, telling which step failed: making the temporary file, writing and
// flushing it, or the replace. Callers whose messages differ by step use it.
enum class AtomicStep { CreateTemp, Write, Replace };
struct AtomicWriteFailure {
  AtomicStep step;
  std::string detail;  // technical
};
std::optional<AtomicWriteFailure> write_file_atomic_checked(const std::filesystem::path& target,
                                                            std::string_view bytes);

enum class ReadError { NotFound, TooLarge, Unreadable };
struct ReadFailure {
  ReadError kind;
  std::string detail;
};
// Reads a whole regular file of at most max_bytes; refuses symlinks when
// `follow_links` is false.
struct ReadResult {
  std::optional<std::string> bytes;
  std::optional<ReadFailure> failure;
  bool ok() const { return bytes.has_value(); }
};
ReadResult read_file_limited(const std::filesystem::path& path, uint64_t max_bytes, bool follow_links = true);
// The same for a file that the program saves with write_file_atomic: its stale
// temporary files are removed first.
ReadResult read_saved_file(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace kv3
