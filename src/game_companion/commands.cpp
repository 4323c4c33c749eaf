/*
 * Carries out status passes, collection changes and log binding on one profile of the shared
 * state. Each takes the lock on `state.profiles`, refuses a poisoned state, opens the profile by
 * key and file, and holds the lock until its answer is built. Changes are picked from a table of
 * actions with one signature and saved afterwards. The profile's `revision` ties the paths
 * together: a change raises it, and a status pass compares it with the number the page sent to
 * decide whether a snapshot is due.
 */
#include "game_companion/commands.hpp"

#include "game_companion/blocking.hpp"
#include "game_companion/tail.hpp"
#include "game_context/log_line.hpp"
#include "game_context/text.hpp"

namespace kv3::game_companion {

namespace {

constexpr size_t kMaxListed = 10'000;
constexpr size_t kMaxDismissed = 2'000;
constexpr size_t kMaxBlueprintBytes = 240;
constexpr size_t kMaxWorkbookBytes = 500'000;

// Takes in U+0000 to U+001F and U+007F to U+009F, so DEL and the second control block count as
// well.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The limit counts bytes, not characters: 80 three-byte characters fill it exactly. A name that
// trims to nothing is refused.
bool valid_blueprint(std::string_view name) {
  if (name.size() > kMaxBlueprintBytes || game_context::trim_unicode(name).empty()) return false;
  size_t i = 0;
  while (i < name.size()) {
    // The call moves `i` past the character it decodes; nothing else advances this loop. Broken
    // UTF-8 yields no character and refuses the name.
    auto c = game_context::decode_utf8_at(name, i);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

// Accepts 64 hex digits in either letter case. The cast matters because `isxdigit` is undefined
// for negative `char` values.
bool valid_suggestion_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

using Action = Status (*)(GameProfile&, std::optional<std::string_view>, bool, const Clock&);

Status blueprint_name(std::optional<std::string_view> name) {
  if (!name) return fail("Choose a blueprint.");
  if (!valid_blueprint(*name)) return fail("Choose a valid blueprint.");
  return {};
}

// True adds and false removes, and removing an absent name succeeds. The key is the normalized
// name, while the entry keeps the spelling it was given.
Status owned(GameProfile& p, std::optional<std::string_view> name, bool value, const Clock& clock) {
  if (auto checked = blueprint_name(name); !checked) return checked;
  auto& entries = p.collection.entries;
  std::string key = normalize_handle(*name);
  if (!value) {
    entries.erase(key);
    return {};
  }
  // Tested before the limit, so adding a name that is already there succeeds even in a full
  // collection and keeps the first entry's time.
  if (entries.count(key)) return {};
  if (entries.size() >= kMaxListed) return fail("The collection is full.");
  entries.emplace(key, Entry{std::string(*name), game_context::unix_now(clock), "manual"});
  return {};
}

// Follows the same steps as `owned`, but stores only the normalized key, so the spelling given is
// not kept here.
Status watch(GameProfile& p, std::optional<std::string_view> name, bool value, const Clock&) {
  if (auto checked = blueprint_name(name); !checked) return checked;
  auto& list = p.collection.watchlist;
  std::string key = normalize_handle(*name);
  if (!value) {
    list.erase(key);
    return {};
  }
  if (list.count(key)) return {};
  if (list.size() >= kMaxListed) return fail("The watchlist is full.");
  list.insert(std::move(key));
  return {};
}

// Clipboard state is forgotten on switching on as well as off, so nothing noted under the earlier
// setting carries over.
Status enabled(GameProfile& p, std::optional<std::string_view>, bool value, const Clock&) {
  p.collection.enabled = value;
  p.clipboard.forget();
  return {};
}

Status dismiss(GameProfile& p, std::optional<std::string_view> name, bool, const Clock&) {
  if (!name) return fail("Choose a suggestion.");
  if (!valid_suggestion_id(*name)) return fail("Invalid suggestion.");
  auto& dismissed = p.collection.dismissed;
  dismissed.insert(std::string(*name));
  // The id is remembered in the collection and the suggestion also leaves the current list, so the
  // snapshot built next no longer has it. The ids are compared exactly, letter case included.
  std::erase_if(p.suggestions, [&](const BlueprintSuggestion& s) { return s.id == *name; });
  while (dismissed.size() > kMaxDismissed) dismissed.erase(dismissed.begin());
  return {};
}

Status workbook(GameProfile& p, std::optional<std::string_view> name, bool, const Clock&) {
  if (!name) return fail("Workbook data required.");
  // Measured on the whole text, wrapper included, and before parsing, so an oversized text costs
  // no parse.
  if (name->size() > kMaxWorkbookBytes) return fail("The local workbook is full. Export older records first.");
  // The document sits at the same depth in the collection file as in this
  // text, so the file reader's depth limit applies here already: a workbook
  // the file could not be read back with is refused now.
  StrictJsonOptions options;
  options.refuse_repeated_keys = false;
  auto parsed = parse_json_strict(*name, options);
  if (!parsed) return fail("Invalid workbook.");
  const Json& text = *parsed;
  if (!text.is_object()) return fail("Invalid workbook.");
  auto document = text.find("document");
  if (document == text.end() || !document->is_object()) return fail("Invalid workbook.");
  // The page must send the revision it last saw. With 4 stored, `expected` 4 is accepted and the
  // revision becomes 5; a second save still sending 4 is then refused instead of overwriting the
  // first. A missing, negative or fractional number gets the same refusal.
  auto expected = text.find("expected");
  bool whole = expected != text.end() &&
               (expected->is_number_unsigned() || (expected->is_number_integer() && expected->get<int64_t>() == 0));
  if (!whole || expected->get<uint64_t>() != p.collection.workbook_revision)
    return fail("The workbook changed. Refresh and try again.");
  p.collection.workbook = *document;
  p.collection.workbook_revision += 1;
  return {};
}

// Pairs the action text sent by the page with its function. The shared signature means a function
// may ignore the name, value or clock.
struct ActionRow {
  std::string_view name;
  Action run;
};
constexpr ActionRow kActions[] = {
    {"owned", owned}, {"watch", watch}, {"enabled", enabled}, {"dismiss", dismiss}, {"workbook", workbook},
};

}  // namespace

Result<StatusAnswer> run_status_pass(State& state, const ProfileLocation& where, std::string_view handle,
                                     std::optional<uint64_t> since, bool read_location) {
  auto profiles = state.profiles.lock();
  if (profiles.poisoned()) return fail(std::string(kUnavailable));
  auto opened = open_profile(*profiles, where.key, where.file);
  if (!opened) return opened.failure();
  GameProfile& p = **opened;
  p.collection_path = where.file;
  p.expected_handle = std::string(handle);

  // Kept to notice a login change during the read: clipboard state gathered under one handle must
  // not serve another.
  auto handle_before = p.log_handle;
  read_new_log_lines(p, handle, *state.clock);
  if (p.log_handle != handle_before) p.clipboard.forget();

  // During a server change the clipboard is not read. Otherwise it is read only when asked for,
  // with the connection enabled, the log caught up without a message, and the log's handle
  // matching the expected one.
  if (p.inference.server_change) {
    p.clipboard.forget();
  } else if (read_location && p.collection.enabled && !p.reading.catching_up && p.log_handle &&
             !p.reading.message && handles_match(handle, *p.log_handle)) {
    if (auto found = game_coordinates::read_clipboard_coordinates(p.clipboard, *state.clipboard, *state.clock)) {
      auto now = game_context::format_utc_timestamp(game_context::unix_now(*state.clock));
      game_coordinates::set_coordinates_location(p.position, *found, std::move(now), p.inference.last_known_system);
      // Raising the revision makes the comparison below fail for a page that was up to date, so it
      // receives the new location.
      p.revision += 1;
    }
  }
  // Compared after the log and clipboard were read, so changes from this very pass count. Without
  // `since` a snapshot is built.
  if (since && *since == p.revision) return StatusAnswer{};
  return StatusAnswer{build_snapshot(p, handle)};
}

Result<StatusAnswer> game_status_body(host::App& app, std::string_view slug, std::string_view profile_id,
                                      std::string_view handle, std::optional<uint64_t> since, bool read_location) {
  auto where = profile_key_and_path(app.paths().local_data, slug, profile_id, handle);
  if (!where) return where.failure();
  State& state = app.state<State>();
  // The key, path and handle are owned by the closure, since the caller's views may be gone when
  // the worker runs. The state is held by reference.
  return on_blocking_worker<StatusAnswer>(
      app, [&state, where = std::move(*where), handle = std::string(handle), since, read_location] {
        return run_status_pass(state, where, handle, since, read_location);
      });
}

Result<CompanionSnapshot> game_change_body(host::App& app, std::string_view slug, std::string_view profile_id,
                                           std::string_view handle, std::string_view action,
                                           std::optional<std::string_view> name, std::optional<bool> value) {
  auto where = profile_key_and_path(app.paths().local_data, slug, profile_id, handle);
  if (!where) return where.failure();
  State& state = app.state<State>();
  auto profiles = state.profiles.lock();
  if (profiles.poisoned()) return fail(std::string(kUnavailable));
  auto opened = open_profile(*profiles, where->key, where->file);
  if (!opened) return opened.failure();
  GameProfile& p = **opened;

  // Names must match exactly. An unknown action is refused before anything in the profile is
  // changed.
  const ActionRow* row = nullptr;
  for (const auto& candidate : kActions)
    if (candidate.name == action) row = &candidate;
  if (!row) return fail("Game connection action unavailable.");

  // A full copy, taken before the action runs, so that a failed save can put the collection back.
  Saved before = p.collection;
  // A missing value counts as false, so "owned" or "watch" without one removes the name.
  if (auto done = row->run(p, name, value.value_or(false), *state.clock); !done) return done.failure();
  p.revision += 1;
  if (auto saved = save_collection(p.collection, where->file); !saved) {
    p.collection = std::move(before);
    return saved.failure();
  }
  return build_snapshot(p, handle);
}

Result<CompanionSnapshot> bind_game_log(State& state, const ProfileLocation& where, const std::filesystem::path& game_log,
                                        std::string_view handle) {
  auto profiles = state.profiles.lock();
  if (profiles.poisoned()) return fail(std::string(kUnavailable));
  auto opened = open_profile(*profiles, where.key, where.file);
  if (!opened) return opened.failure();
  GameProfile& p = **opened;
  p.collection_path = where.file;
  p.expected_handle = std::string(handle);
  // Reading starts over before the new path is set and read. The save comes after the read, so it
  // includes whatever the read changed in the collection.
  start_reading_over(p);
  p.collection.path = game_log;
  p.collection.enabled = true;
  read_new_log_lines(p, handle, *state.clock);
  if (auto saved = save_collection(p.collection, where.file); !saved) return saved.failure();
  return build_snapshot(p, handle);
}

}  // namespace kv3::game_companion
