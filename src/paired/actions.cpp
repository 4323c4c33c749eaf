/*
 * Carries out operations that a paired second PC forwards, using the host window as the caller.
 * `dispatch_paired_action` looks the name up in a fixed table and passes the handler a `Context`
 * of references. Handlers read their arguments through the typed helpers, check the member or the
 * caller where their operation calls for it, and then run the body belonging to the game or radio
 * module. Opening the overlay may first write a layout, a preset and an assignment into the host
 * page's local storage, by scripts whose values are embedded as escaped JSON literals.
 */
#include "paired/actions.hpp"

#include <array>
#include <functional>
#include <map>

#include "game_companion/commands.hpp"
#include "game_companion/session_logs.hpp"
#include "game_context/text.hpp"
#include "game_view/overlay.hpp"
#include "kv3/base/uuid.hpp"
#include "lib/caller.hpp"
#include "paired/hosting.hpp"
#include "voice/commands.hpp"

namespace kv3::paired {

namespace {

using Json = nlohmann::json;

// The layout fields a second PC may set; `sanitize_overlay_layout` drops any key not listed, so a
// new layout field has to be added here to get through.
constexpr std::array<std::string_view, 26> kLayoutKeys = {
    "panelPrefs", "activityPanels", "backplate",    "contrast", "typeface", "placementGuides", "radioOnly",
    "width",      "hudWidth",       "positions",    "fields",   "textSize", "orientation",     "tone",
    "presentation", "insetX",       "insetTop",     "insetBottom", "anchors", "frame",         "mode",
    "pins",       "hidden",         "order",        "opacity",  "density"};
constexpr std::array<std::string_view, 7> kPresets = {"work", "comms", "clean", "radio", "combat", "bodycam", "minimal"};
constexpr std::array<std::string_view, 4> kAssignmentSources = {"opord", "mission", "dispatch", "briefing"};
// "ptt" is left out on purpose: `check_paired_voice_settings` accepts it only for switching off.
constexpr std::array<std::string_view, 11> kVoiceKinds = {
    "mute",        "status",         "select",         "deafen",         "devices",        "settings",
    "net-audio",   "controllers",    "receive-preset", "binding-cancel", "binding-capture"};

const std::string kLayoutNotApplied = "Gaming PC layout could not be applied";
const std::string kGameDataUnavailable = "Game data unavailable";

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Null means the key is absent or `args` is not an object. A key that holds JSON null still gives
// a pointer, so callers that treat both alike test `is_null` too. The pointer is valid only while
// `args` lives.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
// For this helper and the two after it, a value of the wrong type counts as absent rather than as
// an error.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}
std::optional<uint64_t> count_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v ? non_negative_integer(*v) : std::nullopt;
}
std::optional<bool> flag_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  return v && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
}

// JSON text safe inside a script: every non-ASCII character escaped (so
// U+2028 and U+2029 stay inside their literal); none when not writable.
std::optional<std::string> script_literal(const Json& value) {
  try {
    // An indent of -1 keeps the text on one line and the last argument escapes non-ASCII
    // characters. `dump` throws on strings that are not valid UTF-8, which becomes nullopt here.
    return value.dump(-1, ' ', true);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// What every forwarded operation is given.
struct Context {
  // Holds references only, so it is good for the length of one dispatch; a handler must not keep
  // it for later work.
  host::App& app;
  const Json& args;
  const host::WindowPtr& window;
  const std::string& profile_id;
  const std::string& handle;
};

// The host window's workspace, when the args name the paired member. The
// service keeps handles as written: both sides are lower-cased.
Result<std::string> checked_member(const Context& c) {
  // The profile id must match exactly, the handle only without regard to case. Both handles are
  // tested for valid UTF-8 before they are lower-cased. The workspace comes from the window, so
  // the arguments cannot choose another one.
  auto profile = text_arg(c.args, "profileId");
  auto handle = text_arg(c.args, "handle");
  if (!profile || *profile != c.profile_id || !handle || !game_context::is_valid_utf8(*handle) ||
      !game_context::is_valid_utf8(c.handle) ||
      game_context::lower_unicode(*handle) != game_context::lower_unicode(c.handle))
    return fail("Use the paired member’s RSI profile.");
  return lib::calling_workspace_slug(*c.window);
}

// The call record of the host window for the radio bodies.
lib::Call host_call(const Context& c, std::string_view operation) {
  lib::Call call;
  call.command = std::string(operation);
  call.window_label = c.window->label();
  // When the window cannot give its address, `page_url` keeps its default value.
  if (auto url = c.window->url()) call.page_url = *url;
  return call;
}

// The radio bodies other than the join take a call that passed the workspace
// caller check.
template <class Body>
Result<Json> with_checked_call(const Context& c, std::string_view operation, Body body) {
  // The body receives the same record that passed the check, and it does not run at all when the
  // check fails.
  lib::Call call = host_call(c, operation);
  if (auto checked = lib::run_caller_check(lib::CallerCheck::Workspace, c.app, call); !checked)
    return checked.failure();
  return body(call);
}

Result<Json> game_status(const Context& c) {
  auto slug = checked_member(c);
  if (!slug) return slug.failure();
  // Without a usable `since` the body gets nullopt; without a boolean `readLocation` no location
  // is asked for.
  auto answer = game_companion::game_status_body(c.app, *slug, c.profile_id, c.handle, count_arg(c.args, "since"),
                                                 flag_arg(c.args, "readLocation").value_or(false));
  if (!answer) return answer.failure();
  // A successful answer may still hold no snapshot. The second PC then gets JSON null, which is
  // distinct from an error.
  if (!*answer) return Json(nullptr);
  auto value = game_companion::serialize_companion_snapshot(**answer);
  if (!value) return fail(kGameDataUnavailable);
  return *value;
}

Result<Json> game_change(const Context& c) {
  auto slug = checked_member(c);
  if (!slug) return slug.failure();
  auto action = text_arg(c.args, "action");
  if (!action) return fail("Choose a game action");
  auto name = text_arg(c.args, "name");
  // The optional view points into `name`, so that string has to stay alive until the call returns.
  auto answer = game_companion::game_change_body(c.app, *slug, c.profile_id, c.handle, *action,
                                                 name ? std::optional<std::string_view>(*name) : std::nullopt,
                                                 flag_arg(c.args, "value"));
  if (!answer) return answer.failure();
  auto value = game_companion::serialize_companion_snapshot(*answer);
  if (!value) return fail(kGameDataUnavailable);
  return *value;
}

Result<Json> game_session_logs(const Context& c) {
  auto slug = checked_member(c);
  if (!slug) return slug.failure();
  game_companion::SessionLogRequest request{text_arg(c.args, "file"), count_arg(c.args, "offset"),
                                            count_arg(c.args, "size")};
  auto record = game_companion::game_session_logs_body(c.app, *slug, c.profile_id, c.handle, request);
  if (!record) return record.failure();
  // The same record with its keys in byte order.
  try {
    // `nlohmann::json` keeps object keys sorted, so parsing the written text again does the
    // ordering. Text that is not valid UTF-8 makes `dump` throw into the same handler.
    return Json::parse(record->dump());
  } catch (const Json::exception&) {
    return fail(kGameDataUnavailable);
  }
}

Result<voice::Scope> scope_arg(const Context& c) {
  const Json* v = member(c.args, "scope");
  if (!v) return fail("Invalid radio scope");
  auto scope = voice::deserialize_scope(*v);
  if (!scope) return fail("Invalid radio scope");
  return scope;
}

Result<Json> voice_join(const Context& c) {
  auto scope = scope_arg(c);
  if (!scope) return scope.failure();
  return voice::voice_join_body(c.app, host_call(c, "voice_join"), *scope);
}

Result<Json> voice_update_scope(const Context& c) {
  auto scope = scope_arg(c);
  // The scope is parsed before the caller check, so a malformed scope is reported first.
  if (!scope) return scope.failure();
  return with_checked_call(c, "voice_update_scope", [&](const lib::Call& call) {
    return voice::voice_update_scope_body(c.app, call, *scope);
  });
}

Result<Json> voice_control(const Context& c) {
  const Json* command = member(c.args, "command");
  // The kind is checked before anything reaches the radio: {"kind":"mute"} goes on, while
  // {"kind":"ptt","enabled":true} gets this message.
  if (!command || !check_paired_voice_settings(*command))
    return fail("Use your gaming-PC PTT binding. Audio audition and microphone capture also run on that PC only.");
  return with_checked_call(c, "voice_control", [&](const lib::Call& call) {
    return voice::voice_control_body(c.app, call, *command);
  });
}

Result<Json> voice_leave(const Context& c) {
  auto left = with_checked_call(c, "voice_leave",
                                [&](const lib::Call& call) { return voice::voice_leave_body(c.app, call); });
  if (!left) return left.failure();
  return Json(nullptr);
}

Result<Json> open_game_overlay(const Context& c) {
  const Json* configuration = member(c.args, "configuration");
  // An absent or null configuration opens the overlay with whatever the page already has stored. A
  // given one has to be applied first, and if that fails the overlay is not opened.
  if (configuration && !configuration->is_null()) {
    auto applied = apply_overlay_configuration(c.window, c.profile_id, *configuration);
    if (!applied) return applied.failure();
  }
  auto opened = game_view::open_game_overlay_window(c.app, *c.window);
  if (!opened) return opened.failure();
  return Json(nullptr);
}

using Action = std::function<Result<Json>(const Context&)>;

// Fixes the return type as `Result<Json>`, so the lambdas in the table need not spell it out.
Result<Json> refused(std::string message) { return fail(std::move(message)); }

// The table is the whole list of permitted operations, built once on first use. `std::less<>`
// allows lookup by `string_view` without making a string.
const std::map<std::string, Action, std::less<>>& actions() {
  static const std::map<std::string, Action, std::less<>> table = {
      {"ping", [](const Context&) -> Result<Json> { return Json{{"alive", true}}; }},
      {"game_status", game_status},
      {"game_change", game_change},
      {"game_session_logs", game_session_logs},
      {"voice_join", voice_join},
      {"voice_update_scope", voice_update_scope},
      {"voice_control", voice_control},
      {"voice_status",
       [](const Context& c) {
         return with_checked_call(c, "voice_status",
                                  [&](const lib::Call& call) { return voice::voice_status_body(c.app, call); });
       }},
      {"voice_leave", voice_leave},
      {"open_game_overlay", open_game_overlay},
      {"game_connect",
       [](const Context&) {
         return refused("Choose Game.log on the gaming PC, then return here. File dialogs are kept on that computer.");
       }},
      {"game_read_screen",
       [](const Context&) {
         return refused("Screen reading runs on the gaming PC. Open the relevant app there for an on-demand capture.");
       }},
  };
  return table;
}

// Stores `text` under `key` in the page; optionally tells the page.
Status store_in_page(const host::WindowPtr& window, const Json& key, const Json& text, const std::string& then,
                     const std::string& invalid, const std::string& undelivered) {
  // `text` is usually JSON already written out, and is encoded a second time as a script string.
  // {"preset":"work"} therefore reaches storage as that exact text, ready for the page to parse.
  auto key_literal = script_literal(key);
  auto text_literal = script_literal(text);
  if (!key_literal || !text_literal) return fail(invalid);
  std::string script = "window.localStorage.setItem(" + *key_literal + ", " + *text_literal + ");" + then;
  if (!window->eval(script)) return fail(undelivered);
  return {};
}

}  // namespace

bool check_paired_voice_settings(const Json& command) {
  const Json* kind = member(command, "kind");
  if (!kind || !kind->is_string()) return false;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "ptt") {
    const Json* enabled = member(command, "enabled");
    // Only the JSON boolean false passes; a missing value, 0 or true is refused, so a second PC
    // can release push-to-talk but not press it.
    return enabled && *enabled == false;
  }
  return one_of(kVoiceKinds, k);
}

Result<Json> sanitize_overlay_layout(const Json& prefs) {
  const std::string too_large = "Choose a MARKSPIRE layout smaller than 64 KB.";
  if (!prefs.is_object()) return fail(too_large);
  std::string compact;
  try {
    compact = prefs.dump();
  } catch (const Json::exception&) {
    return fail("Invalid layout");
  }
  // The limit applies to the compact text of the whole layout, before unlisted keys are dropped.
  // Exactly 64,000 bytes still passes.
  if (compact.size() > kMaxLayoutBytes) return fail(too_large);
  Json kept = Json::object();
  for (auto key : kLayoutKeys) {
    auto it = prefs.find(std::string(key));
    if (it != prefs.end()) kept[std::string(key)] = *it;
  }
  return kept;
}

// The stored layout wins over the requested one, apart from `presentation` and `radioOnly`; the
// other requested fields count only when nothing usable is stored. Leaving radio-only resets mode
// and orientation: stored {radioOnly:true, width:340} with requested radioOnly false gives mode
// "auto" and "landscape", and width stays 340. `defineProperty` copies a key such as "__proto__"
// as plain data instead of changing the prototype. The storage event is sent by hand because
// browsers do not raise it in the window that made the change.
std::string layout_merge_script(const Json& layout, std::string_view key) {
  // `layout` and `key` arrive as JSON literals (see script_literal).
  return R"JS((function (requested, key) {
  var current = requested;
  var stored = window.localStorage.getItem(key);
  if (stored !== null && stored.length <= 64000) {
    try {
      var parsed = JSON.parse(stored);
      if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) current = parsed;
    } catch (e) {}
  }
  var next = {};
  Object.keys(current).forEach(function (name) {
    Object.defineProperty(next, name, { value: current[name], enumerable: true, writable: true, configurable: true });
  });
  next.presentation = requested.presentation;
  next.radioOnly = requested.radioOnly === true;
  if (next.radioOnly) {
    next.mode = "manual";
    next.pins = ["radio"];
    next.orientation = "portrait";
    next.width = 340;
    next.hidden = Array.isArray(current.hidden) ? current.hidden.filter(function (entry) { return entry !== "radio"; }) : [];
  } else if (current.radioOnly) {
    next.mode = "auto";
    next.orientation = "landscape";
  }
  var text = JSON.stringify(next);
  window.localStorage.setItem(key, text);
  window.dispatchEvent(new StorageEvent("storage", { key: key, newValue: text, storageArea: window.localStorage }));
})()JS" + script_literal(layout).value_or("{}") +
         ", " + script_literal(Json(std::string(key))).value_or("\"\"") + ");";
}

// The layout, preset and assignment are written in that order, each only if given. A failure stops
// the rest but does not undo what was already written.
Status apply_overlay_configuration(const host::WindowPtr& window, const std::string& profile_id,
                                   const Json& configuration) {
  auto slug = lib::calling_workspace_slug(*window);
  if (!slug) return slug.failure();
  const std::string scope = *slug + ":" + profile_id;
  // The scope ties the configuration to one member in one workspace and also ends each storage
  // key: slug "alpha" and profile "p1" give "alpha:p1".
  auto given_scope = text_arg(configuration, "scope");
  if (!given_scope || *given_scope != scope) return fail("Choose a layout for the paired member and workspace.");

  if (const Json* prefs = member(configuration, "prefs"); prefs && !prefs->is_null()) {
    auto layout = sanitize_overlay_layout(*prefs);
    if (!layout) return layout.failure();
    // A layout with no listed key left is skipped; merging an empty one would still clear
    // `presentation` and switch radio-only off in the stored layout.
    if (!layout->empty()) {
      // Tested here because `layout_merge_script` has no way to report failure and would put "{}"
      // in place of an unwritable layout.
      if (!script_literal(*layout)) return fail("Invalid layout");
      if (!window->eval(layout_merge_script(*layout, std::string(kLayoutKeyPrefix) + scope)))
        return fail(kLayoutNotApplied);
    }
  }

  // An unknown preset is skipped without an error, unlike a bad layout, which ends the call.
  if (auto preset = text_arg(configuration, "preset"); preset && one_of(kPresets, *preset)) {
    auto stored = store_in_page(window, std::string(kPresetKeyPrefix) + scope, Json{{"preset", *preset}}.dump(), "",
                                "Invalid layout", kLayoutNotApplied);
    if (!stored) return stored;
  }

  if (const Json* assignment = member(configuration, "assignment")) {
    auto source = text_arg(*assignment, "source");
    auto id = text_arg(*assignment, "id");
    // The UUID parse only validates; the id is stored as it was written. An unknown source or a
    // bad id leaves the stored assignment as it is.
    if (source && one_of(kAssignmentSources, *source) && id && parse_uuid_any_form(*id)) {
      const Json* at = member(*assignment, "at");
      Json record = {{"at", at ? *at : Json(nullptr)}, {"id", *id}, {"source", *source}};
      // The literal itself is not used. `at` may hold any forwarded JSON, and this test makes sure
      // that the plain `dump` below cannot throw on invalid UTF-8.
      auto text = script_literal(record);
      if (!text) return fail("Invalid assignment");
      // The event follows the write in the same script, so its listeners already find the new
      // record in storage.
      auto stored = store_in_page(window, std::string(kAssignmentKeyPrefix) + scope, record.dump(),
                                  "window.dispatchEvent(new Event(\"ulmix:assignment-changed\"));",
                                  "Invalid assignment", "Gaming PC assignment could not be selected");
      if (!stored) return stored;
    }
  }
  return {};
}

Result<Json> dispatch_paired_action(host::App& app, std::string_view operation, const Json& args,
                                    const host::WindowPtr& host_window, const std::string& profile_id,
                                    const std::string& handle) {
  // Names match exactly, including case; an unknown one is answered with an error and nothing
  // runs.
  auto it = actions().find(operation);
  if (it == actions().end()) return fail("This action is not available through the paired companion.");
  return it->second(Context{app, args, host_window, profile_id, handle});
}

}  // namespace kv3::paired
