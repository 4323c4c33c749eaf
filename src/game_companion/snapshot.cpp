/*
 * Copies a game profile into a snapshot and turns that snapshot into JSON. The copy is made under
 * the state lock and holds its own values, so writing can happen afterwards without the lock. The
 * page text is produced by appending to one string in call order, with a small writer placing the
 * commas, and nested objects use their own writer on the same string. The value for the paired
 * link is parsed back from that page text, so a field added to the text appears in both forms.
 */
#include "game_companion/snapshot.hpp"

#include <cmath>

#include "game_companion/profiles.hpp"
#include "game_context/text.hpp"

namespace kv3::game_companion {

// Takes the parent folder's name: "/games/LIVE/Game.log" gives "LIVE", while "Game.log" and
// "/Game.log" give none. `name` must be a copy, since the paths it comes from are temporaries.
std::optional<std::string> channel_of(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto name = path->parent_path().filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return game_context::decode_utf8_lossy(name);
}

namespace {

// A small writer for the page form: keys in the order they are written.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // A fresh object needs no comma before its first key, which is what `first_` being true means.
  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() {
    out_ += '}';
    first_ = false;
  }
  // Writes the comma owed by the previous member, then the key. After open() the first key gets
  // none; once a value has set `first_` to false the next key does, as in
  // {"name":"A","acquiredAt":5}. Each key must be followed by exactly one value.
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = true;
    append_json_string(out_, k);
    out_ += ':';
  }
  void string(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out_, v);
    first_ = false;
  }
  void optional_string(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v)
      append_json_string(out_, *v);
    else
      out_ += "null";
    first_ = false;
  }
  void boolean(std::string_view k, bool v) { raw(k, v ? "true" : "false"); }
  void count(std::string_view k, uint64_t v) { raw(k, std::to_string(v)); }
  void real(std::string_view k, double v) {
    key(k);
    append_json_real(out_, v);
    first_ = false;
  }
  // The text goes in unescaped, so it must already be valid JSON.
  void raw(std::string_view k, std::string_view text) {
    key(k);
    out_ += text;
    first_ = false;
  }
  // Starts a nested value under `k`; the caller writes it and calls done().
  void nested(std::string_view k) { key(k); }
  // Must follow each nested value. Without it `first_` stays true from key() and the next key
  // loses its comma, giving {"position":null"context": and so on.
  void done() { first_ = false; }
  std::string& out() { return out_; }

  template <class List, class Each>
  void list(std::string_view k, const List& items, Each each) {
    key(k);
    out_ += '[';
    bool first_item = true;
    // `each` must append exactly one JSON value to the same string this writer uses; an empty list
    // comes out as [].
    for (const auto& item : items) {
      if (!first_item) out_ += ',';
      first_item = false;
      each(item);
    }
    out_ += ']';
    first_ = false;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_entry(std::string& out, const Entry& e) {
  Writer w(out);
  w.open();
  w.string("name", e.name);
  w.count("acquiredAt", e.acquired_at);
  w.string("source", e.source);
  w.close();
}

void write_event(std::string& out, const game_context::GameEvent& e) {
  Writer w(out);
  w.open();
  w.string("kind", e.kind);
  w.string("label", e.label);
  w.string("observedAt", e.observed_at);
  w.string("source", e.source);
  // An event without a status has no "status" key at all, unlike the optional fields written
  // through optional_string, which become null.
  if (e.status) w.string("status", *e.status);
  w.close();
}

void write_suggestion(std::string& out, const BlueprintSuggestion& s) {
  Writer w(out);
  w.open();
  w.string("id", s.id);
  w.string("kind", s.kind);
  w.string("itemClass", s.item_class);
  w.optional_string("itemUuid", s.item_uuid);
  w.count("quantity", s.quantity);
  // A missing amount is written as null, so the key is present either way.
  if (s.amount)
    w.real("amount", *s.amount);
  else
    w.raw("amount", "null");
  w.count("observedAt", s.observed_at);
  w.optional_string("location", s.location);
  w.close();
}

}  // namespace

void write_position(std::string& out, const std::optional<game_context::Location>& p) {
  if (!p) {
    out += "null";
    return;
  }
  Writer w(out);
  w.open();
  w.string("label", p->label);
  w.optional_string("system", p->system);
  w.string("observedAt", p->observed_at);
  w.string("source", p->source);
  w.boolean("inferred", p->inferred);
  if (p->coordinates) {
    w.nested("coordinates");
    // A second writer keeps its own comma state, while `w` waits between nested() and done().
    Writer c(out);
    c.open();
    c.real("x", p->coordinates->x);
    c.real("y", p->coordinates->y);
    c.real("z", p->coordinates->z);
    c.close();
    w.done();
  } else {
    w.raw("coordinates", "null");
  }
  w.close();
}

void write_place(std::string& out, const std::optional<game_context::ContextFact>& f) {
  if (!f) {
    out += "null";
    return;
  }
  Writer w(out);
  w.open();
  w.string("label", f->label);
  w.string("observedAt", f->observed_at);
  w.string("source", f->source);
  // Here a missing system drops the key, whereas `write_position` writes it as null; readers of
  // the two forms must allow for that difference.
  if (f->system) w.string("system", *f->system);
  w.close();
}

namespace {

void write_context(std::string& out, const game_context::GameContext& ctx) {
  Writer w(out);
  w.open();
  w.nested("inventoryLocation");
  write_place(out, ctx.inventory_location);
  w.done();
  w.nested("aboard");
  write_place(out, ctx.aboard);
  w.done();
  w.nested("piloting");
  write_place(out, ctx.piloting);
  w.done();
  w.nested("contracts");
  // Three writers share one string: `w` for the context, `c` for the contracts keyed by name, and
  // `v` for the fields of one contract. Each inner one must be closed before the outer one calls
  // done().
  Writer c(out);
  c.open();
  for (const auto& [name, contract] : ctx.contracts) {
    c.nested(name);
    Writer v(out);
    v.open();
    v.string("name", contract.name);
    v.string("status", contract.status);
    v.string("observedAt", contract.observed_at);
    v.close();
    c.done();
  }
  c.close();
  w.done();
  w.count("revision", ctx.revision);
  w.close();
}

void write_trade(std::string& out, const Trade& t) {
  Writer w(out);
  w.open();
  w.string("id", t.id);
  w.string("side", t.side);
  w.string("at", t.at);
  w.string("resource", t.resource);
  w.real("scu", t.scu);
  w.real("amount", t.amount);
  w.string("shop", t.shop);
  w.string("kiosk", t.kiosk);
  w.string("player", t.player);
  w.optional_string("ship", t.ship);
  w.optional_string("location", t.location);
  w.string("state", t.state);
  w.optional_string("failure", t.failure);
  w.close();
}

}  // namespace

CompanionSnapshot build_snapshot(const GameProfile& p, std::string_view expected_handle) {
  const Saved& c = p.collection;
  CompanionSnapshot s;
  // Both sides are normalised, so "Foo  Bar" in the log matches an expected "foo bar". Without a
  // handle from the log this is false, and the state below becomes "waiting" instead.
  bool different_account = p.log_handle && normalize_handle(*p.log_handle) != normalize_handle(expected_handle);
  s.configured = c.path.has_value();
  s.enabled = c.enabled;
  s.channel = channel_of(c.path);
  s.handle = p.log_handle;
  s.expected_handle = std::string(expected_handle);
  // The order of the tests decides: a disabled profile is "disconnected" whatever its log says,
  // and a different account outranks a pending message. "watching" needs a known handle and no
  // message.
  if (!c.enabled)
    s.state = "disconnected";
  else if (different_account)
    s.state = "different-account";
  else if (p.reading.message || !p.log_handle)
    s.state = "waiting";
  else
    s.state = "watching";
  // This is chosen apart from the state, so a disabled profile whose log names another account
  // still carries the account message.
  if (different_account)
    s.message = std::string(kDifferentAccount);
  else
    s.message = p.reading.message;
  // The map keys are dropped; the entries come out in the map's own order.
  for (const auto& [key, entry] : c.entries) s.blueprints.push_back(entry);
  s.watchlist.assign(c.watchlist.begin(), c.watchlist.end());
  s.recent = p.recent_unlocks;
  s.shard = p.shard;
  s.session_started_at = p.session_started_at;
  s.session_ended_at = p.session_ended_at;
  s.recent_events.assign(p.recent_events.begin(), p.recent_events.end());
  s.last_read_at = p.reading.last_read_at;
  // A disabled profile never reports catching up, even if its reading state still has the mark.
  s.catching_up = c.enabled && p.reading.catching_up;
  s.suggestions = p.suggestions;
  s.position = p.position;
  s.context = p.context;
  for (const auto& [key, trade] : c.trades) s.trades.push_back(trade);
  s.workbook = c.workbook;
  s.workbook_revision = c.workbook_revision;
  s.revision = p.revision;
  return s;
}

void write_companion_snapshot(const CompanionSnapshot& s, std::string& out) {
  Writer w(out);
  w.open();
  w.boolean("configured", s.configured);
  w.boolean("enabled", s.enabled);
  w.optional_string("channel", s.channel);
  w.optional_string("handle", s.handle);
  w.string("expectedHandle", s.expected_handle);
  w.string("state", s.state);
  w.optional_string("message", s.message);
  w.list("blueprints", s.blueprints, [&](const Entry& e) { write_entry(out, e); });
  // Elements are bare strings, so they are appended directly without an object writer.
  w.list("watchlist", s.watchlist, [&](const std::string& name) { append_json_string(out, name); });
  w.list("recent", s.recent, [&](const Entry& e) { write_entry(out, e); });
  w.optional_string("shard", s.shard);
  w.optional_string("sessionStartedAt", s.session_started_at);
  w.optional_string("sessionEndedAt", s.session_ended_at);
  w.list("recentEvents", s.recent_events, [&](const game_context::GameEvent& e) { write_event(out, e); });
  if (s.last_read_at)
    w.count("lastReadAt", *s.last_read_at);
  else
    w.raw("lastReadAt", "null");
  w.boolean("catchingUp", s.catching_up);
  w.list("suggestions", s.suggestions, [&](const BlueprintSuggestion& x) { write_suggestion(out, x); });
  // `write_position` appends its own null when there is no place, so the key is written in both
  // cases.
  w.nested("position");
  write_position(out, s.position);
  w.done();
  w.nested("context");
  write_context(out, s.context);
  w.done();
  w.list("trades", s.trades, [&](const Trade& t) { write_trade(out, t); });
  // Dumped without indentation. The replace handler puts a replacement character where a string is
  // not valid UTF-8; the default handler would throw and lose the whole snapshot.
  w.raw("workbook", s.workbook.dump(-1, ' ', false, Json::error_handler_t::replace));
  w.count("workbookRevision", s.workbook_revision);
  w.count("revision", s.revision);
  w.close();
}

std::string companion_snapshot_text(const CompanionSnapshot& s) {
  std::string out;
  write_companion_snapshot(s, out);
  return out;
}

Result<Json> serialize_companion_snapshot(const CompanionSnapshot& s) {
  // The page text read back as a value: the same keys, values and omissions,
  // with every object's keys in byte order.
  auto value = Json::parse(companion_snapshot_text(s), nullptr, false);
  // Parsing runs with exceptions turned off, so malformed text shows up as a discarded value and
  // becomes an ordinary failure.
  if (value.is_discarded()) return fail("Invalid companion snapshot");
  return value;
}

}  // namespace kv3::game_companion
