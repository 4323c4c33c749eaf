/*
 * Loads and saves the overlay's settings file, checks shortcut text and registers the shortcut
 * with the host. Each load reads the file anew, and a file that is absent, too large or malformed
 * gives the defaults. parse_overlay_shortcut turns typed text into one canonical form, from which
 * the saved text, the host's shortcut and the polling keys are derived. register_overlay_shortcut
 * joins these steps and changes the shared State only after a requested save has succeeded.
 */
#include "game_view/settings.hpp"

#include <system_error>

#include "game_context/text.hpp"
#include "kv3/base/text.hpp"
#include "kv3/base/files.hpp"
#include "kv3/base/json_strict.hpp"

namespace kv3::game_view {
namespace {

using game_context::trim_unicode;

// A member of its type, or absent for null; none for any other type.
template <class T>
bool read_member(const Json& v, std::optional<T>& out) {
  if (v.is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
  } else {
    if (!v.is_string()) return false;
  }
  out = v.get<T>();
  return true;
}

// Accepts an object, whose members may be missing, or an array of exactly three values in the
// order shortcut, display, screen watching. A false result can leave `out` partly filled.
bool read_document(const Json& doc, Settings& out) {
  if (doc.is_array()) {
    if (doc.size() != 3) return false;
    return read_member(doc[0], out.shortcut) && read_member(doc[1], out.display) && read_member(doc[2], out.screen_watch);
  }
  if (!doc.is_object()) return false;
  auto member = [&](const char* key, auto& field) {
    auto it = doc.find(key);
    return it == doc.end() || read_member(*it, field);
  };
  return member("shortcut", out.shortcut) && member("display", out.display) && member("screenWatch", out.screen_watch);
}

std::string json_text_or_null(const std::optional<std::string>& text) {
  // Invalid UTF-8 is replaced instead of making the dump throw.
  return text ? Json(*text).dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
}

enum class Modifier { Ctrl, Alt, Shift };

std::optional<Modifier> modifier_of(std::string_view part) {
  std::string lower;
  for (char c : part) lower += ascii_lower(c);
  if (lower == "ctrl" || lower == "control") return Modifier::Ctrl;
  if (lower == "alt" || lower == "option") return Modifier::Alt;
  if (lower == "shift") return Modifier::Shift;
  return std::nullopt;
}

// "A"-"Z", "0"-"9" or "F1"-"F12" without a leading zero, given upper-cased.
bool is_shortcut_key(std::string_view key) {
  if (key.size() == 1) return (key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9');
  // "F5" and "F12" pass, "F05" fails on its leading zero, and "F13" fails the range check below.
  if (key.size() < 2 || key.size() > 3 || key[0] != 'F' || key[1] == '0') return false;
  int n = 0;
  for (char c : key.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 12;
}

}  // namespace

std::optional<std::filesystem::path> overlay_settings_path(host::App& app) {
  const auto& folder = app.paths().local_data;
  // Without a local data folder, loads give the defaults and saves fail.
  if (folder.empty()) return std::nullopt;
  return folder / "markspire.json";
}

Settings parse_overlay_settings(std::string_view bytes) {
  if (bytes.size() > kSettingsMaxBytes) return {};
  auto doc = parse_json_strict(bytes);
  Settings out;
  // Returns fresh settings, not `out`, so one member of the wrong type discards the whole
  // document.
  if (!doc || !read_document(*doc, out)) return {};
  return out;
}

Settings load_overlay_settings(host::App& app) {
  auto path = overlay_settings_path(app);
  if (!path) return {};
  auto read = read_file_limited(*path, kSettingsMaxBytes);
  return read.ok() ? parse_overlay_settings(*read.bytes) : Settings{};
}

// An absent shortcut or display is written as null, while an absent screen watching choice is left
// out.
std::string overlay_settings_text(const Settings& s) {
  std::string out = "{\n  \"shortcut\": " + json_text_or_null(s.shortcut) + ",\n  \"display\": " +
                    json_text_or_null(s.display);
  if (s.screen_watch) out += std::string(",\n  \"screenWatch\": ") + (*s.screen_watch ? "true" : "false");
  return out + "\n}";
}

Status save_overlay_settings(host::App& app, const Settings& settings) {
  auto path = overlay_settings_path(app);
  if (!path) return fail(std::string(kSettingsNotSaved));
  std::error_code ignored;
  // The error can be ignored because the write below fails and reports it if the folder is
  // missing.
  std::filesystem::create_directories(path->parent_path(), ignored);
  // Written whole through a temporary file: a save cut short never leaves a
  // torn file that would read as the defaults.
  if (!write_file_atomic(*path, overlay_settings_text(settings))) return fail(std::string(kSettingsNotSaved));
  return {};
}

Result<OverlayShortcut> parse_overlay_shortcut(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    auto part = trim_unicode(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Empty parts are skipped, so "ctrl + + k" still reads as Ctrl+K.
    if (!part.empty()) parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // One to three modifiers and the key.
  if (parts.size() < 2 || parts.size() > 4) return fail(std::string(kShortcutPartsMessage));

  OverlayShortcut out;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier_of(parts[i]);
    // For an unknown modifier the reference is bound to ctrl only as a filler, since the next line
    // fails before using it. A flag already set means a repeat, as in "Ctrl+Control+K".
    bool& flag = !m ? out.ctrl : *m == Modifier::Ctrl ? out.ctrl : *m == Modifier::Alt ? out.alt : out.shift;
    if (!m || flag) return fail("Use Ctrl, Alt or Shift as modifier keys.");
    flag = true;
  }
  for (char c : parts.back()) out.key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (!is_shortcut_key(out.key)) return fail("End the shortcut with a letter, a number or F1\u2013F12.");
  if (!out.ctrl && !out.alt)
    return fail("Include Ctrl or Alt, so the shortcut doesn\u2019t fire while you type in game.");

  // The fixed order gives one text for each combination, however it was typed.
  for (auto [on, name] : {std::pair{out.ctrl, "Ctrl+"}, {out.alt, "Alt+"}, {out.shift, "Shift+"}})
    if (on) out.canonical += name;
  out.canonical += out.key;
  // Both close windows on Linux desktops too.
  if (out.canonical == "Alt+F4" || out.canonical == "Ctrl+F4")
    return fail(spaced_shortcut(out.canonical) + " is used by the desktop. Choose another shortcut.");
  return out;
}

OverlayShortcut current_overlay_shortcut(host::App& app) {
  if (auto stored = load_overlay_settings(app).shortcut)
    if (auto parsed = parse_overlay_shortcut(*stored)) return *parsed;
  // Dereferenced unchecked, so kDefaultShortcut must remain a text the parser accepts.
  return *parse_overlay_shortcut(kDefaultShortcut);
}

host::Shortcut host_shortcut(const OverlayShortcut& s) {
  host::Shortcut out;
  if (s.ctrl) out.modifiers |= host::Control;
  if (s.alt) out.modifiers |= host::Alt;
  if (s.shift) out.modifiers |= host::Shift;
  // "K" becomes "KeyK" and "7" becomes "Digit7"; digits sort before 'A' in ASCII.
  if (s.key.size() == 1) out.key = (s.key[0] >= 'A' ? "Key" : "Digit") + s.key;
  else out.key = s.key;
  return out;
}

// Expects canonical text: modifier names are compared exactly, and an unknown one is passed over.
std::optional<PollKeys> poll_keys_of(std::string_view canonical) {
  PollKeys keys;
  size_t last = canonical.rfind('+');
  std::string_view key = last == std::string_view::npos ? canonical : canonical.substr(last + 1);
  for (std::string_view rest = canonical.substr(0, last == std::string_view::npos ? 0 : last); !rest.empty();) {
    size_t plus = rest.find('+');
    std::string_view part = rest.substr(0, plus);
    keys.ctrl |= part == "Ctrl";
    keys.alt |= part == "Alt";
    keys.shift |= part == "Shift";
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
  }
  if (!is_shortcut_key(key)) return std::nullopt;
  // Virtual-key codes for A-Z and 0-9 equal their ASCII codes; "F5" becomes F1 + 4.
  keys.key = key.size() == 1 ? static_cast<uint8_t>(key[0])
                             : static_cast<uint8_t>(platform::vk::F1 + std::stoi(std::string(key.substr(1))) - 1);
  return keys;
}

std::string spaced_shortcut(std::string_view canonical) {
  std::string out;
  for (char c : canonical) out += c == '+' ? std::string(" + ") : std::string(1, c);
  return out;
}

Status register_overlay_shortcut(host::App& app, const OverlayShortcut& shortcut, bool save) {
  auto& state = app.state<State>();
  const auto wanted = host_shortcut(shortcut);
  auto registered = read_field(state.registered_shortcut);
  if (!registered) return fail(std::string(kShortcutUnavailable));

  // No registered shortcut also counts as different, so a grab refused earlier is tried again.
  const bool attempt = *registered != wanted;
  bool grabbed = false;
  // The new shortcut is grabbed while the old one is still registered, so that a failed save can
  // undo the new grab and leave the old one working.
  if (attempt) grabbed = bool(app.shortcuts().register_shortcut(wanted));

  if (save) {
    Settings settings = load_overlay_settings(app);
    settings.shortcut = shortcut.canonical;
    if (auto saved = save_overlay_settings(app, settings); !saved) {
      if (grabbed) (void)app.shortcuts().unregister_shortcut(wanted);
      return saved;
    }
  }

  const auto keys = poll_keys_of(shortcut.canonical);
  if (attempt) {
    // Closes any press of the old shortcut, so that the new one starts with a fresh press number.
    end_shortcut_press(state);
    if (*registered) (void)app.shortcuts().unregister_shortcut(**registered);
    std::optional<host::Shortcut> now;
    if (grabbed) now = wanted;
    // A refused grab stores no registered shortcut and sets the conflict flag, but the polling
    // keys are still set below.
    if (!write_field(state.registered_shortcut, now) || !write_field(state.conflict, !grabbed))
      return fail(std::string(kShortcutUnavailable));
    // Before the polling thread sees the new keys, so that it finds the mark.
    if (keys) note_held_when_registered(state, *keys);
  }
  if (!write_field(state.poll_keys, keys)) return fail(std::string(kShortcutUnavailable));
  return {};
}

}  // namespace kv3::game_view
