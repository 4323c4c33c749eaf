/*
 * Turns the name, content and encoding sent by a page into bytes and writes them to a path the
 * user picks. The arguments are checked and decoded before the dialog opens, so bad input never
 * reaches the user. The dialog and the write then run as blocking work that the command waits for.
 * A cancelled dialog is a successful reply of false, kept apart from the failures, which carry
 * text.
 */
#include "files/commands.hpp"

#include <memory>

#include "kv3/base/crypto.hpp"
#include "kv3/base/files.hpp"
#include "lib/blocking.hpp"
#include "lib/caller.hpp"

namespace kv3::files {
namespace {

constexpr std::string_view kInvalidDocument = "Invalid document";
constexpr std::string_view kUnsupportedFormat = "Unsupported file format";
constexpr std::string_view kInvalidData = "Invalid file data";

// Next code point of valid UTF-8, or nullopt.
std::optional<char32_t> next_code_point(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // The high bits of the lead byte give the length; a stray continuation byte gives 0 and is
  // refused. For E2 82 AC, E2 >> 4 is 14, so the length is 3; the bits start as 2, become 130,
  // then 8364, which is U+20AC.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return std::nullopt;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The smallest code point each length may carry, indexed by length: C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool valid_name(std::string_view name) {
  // The limit counts bytes, not characters: 180 bytes hold 60 characters of three bytes each.
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (size_t i = 0; i < name.size();) {
    auto cp = next_code_point(name, i);
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    if (std::u32string_view(U"/\\:*?\"<>|").find(*cp) != std::u32string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<std::string> document_bytes(std::string_view name, std::string_view content,
                                   const std::optional<std::string>& encoding) {
  if (!valid_name(name)) return fail(std::string(kInvalidDocument));
  // This measures the content as sent, before decoding, so base64 text at the limit yields at most
  // 12,000,000 bytes.
  if (content.size() > kMaxContentBytes) return fail(std::string(kInvalidDocument));
  if (!encoding || *encoding == "utf8") {
    // Plain text, also assumed when no encoding is given, has this lower limit and answers with
    // the format message.
    if (content.size() > kMaxTextBytes) return fail(std::string(kUnsupportedFormat));
    return std::string(content);
  }
  if (*encoding != "base64") return fail(std::string(kUnsupportedFormat));
  auto bytes = base64_decode(content);
  if (!bytes) return fail(std::string(kInvalidData));
  return std::move(*bytes);
}

Result<bool> save_workspace_file_task(host::App& app, const std::string& name, const std::string& bytes,
                                      const std::string& parent_label) {
  host::SaveDialogOptions options;
  options.suggested_name = name;
  options.parent_label = parent_label;
  std::optional<std::filesystem::path> path = lib::ask_save_path(app, options);
  if (!path) return false;
  // The host gives a local path, or an empty one for an item that is not a file.
  if (path->empty() || !path->is_absolute() || !path->has_filename()) return fail("Invalid destination");
  if (!path->has_parent_path()) return fail("Invalid destination");
  // The chosen file is touched only by the last step, the replace, which is why the write and
  // replace messages can say that the original is unchanged.
  if (auto failure = write_file_atomic_checked(*path, bytes)) {
    switch (failure->step) {
      case AtomicStep::CreateTemp: return fail("The destination is unavailable");
      case AtomicStep::Write: return fail("The file could not be saved. Your original file has not changed.");
      case AtomicStep::Replace: return fail("The file could not be replaced. Your original file has not changed.");
    }
  }
  return true;
}

Result<lib::Reply> save_workspace_file(host::App& app, const lib::Call& call) {
  auto bytes = document_bytes(lib::arg_text(call, "name"), lib::arg_text(call, "content"),
                              lib::arg_opt_text(call, "encoding"));
  if (!bytes) return bytes.failure();

  // The work owns its name, bytes and label, while app is held by reference; the decoded bytes are
  // moved in, so they must not be read here afterwards.
  auto saved = lib::await_blocking<bool>(
      app,
      [&app, name = lib::arg_text(call, "name"), bytes = std::move(*bytes), label = call.window_label] {
        return save_workspace_file_task(app, name, bytes, label);
      },
      "Save interrupted");
  if (!saved) return saved.failure();
  return lib::Reply(*saved);
}

}  // namespace kv3::files
