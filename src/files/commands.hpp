#pragma once
// Saving a document a workspace page hands over: checked, then written where
// the user chooses in the native Save dialog, never half-written.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace kv3::files {

inline constexpr size_t kMaxNameBytes = 180;
inline constexpr size_t kMaxContentBytes = 16'000'000;
inline constexpr size_t kMaxTextBytes = 2'000'000;

// The file's bytes from the arguments, checked in order: name, content size,
// encoding (and the base64 form); the failure is the reply text.
Result<std::string> document_bytes(std::string_view name, std::string_view content,
                                   const std::optional<std::string>& encoding);

// Shows the Save dialog (on the main thread; this thread waits) and writes the
// bytes there. true: written; false: cancelled; otherwise the message.
Result<bool> save_workspace_file_task(host::App& app, const std::string& name, const std::string& bytes,
                                      const std::string& parent_label);

// Command body (task): name, content, encoding.
Result<lib::Reply> save_workspace_file(host::App& app, const lib::Call& call);

}  // namespace kv3::files
