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
// A replaced file keeps only its read and write bits; a symbolic link at the
// target is itself replaced, never followed.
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

namespace kv3 {

// A name a downloaded file can take: the last part of `suggested` (no folder
// parts, either slash), without control characters or surrounding spaces,
// at most 200 bytes (whole UTF-8 characters, extension kept); `fallback`
// where nothing usable is left ("", ".", "..").
std::string safe_file_name(std::string_view suggested, std::string_view fallback);

// "report.csv" with n = 2 gives "report (2).csv"; n = 0 gives the name itself.
std::string numbered_file_name(const std::string& name, int n);

// Moves `temp` into `folder` under `name`, or under "name (1)", "name (2)" ...
// when a file of that name exists; never replaces a file, also not one that
// appears meanwhile. Gives the path it took. The failure text is technical.
Result<std::filesystem::path> move_into_place_unique(const std::filesystem::path& temp,
                                                     const std::filesystem::path& folder, const std::string& name);

}  // namespace kv3
