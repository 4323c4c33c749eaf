/*
 * Writes a Saved as compact JSON by hand and reads it back strictly. The writers append to one
 * shared string, so the member order is fixed by the code. The readers take each record either as
 * an object or as an array of values in field order, and throw Refused at the first value that
 * does not fit; decode_collection turns that into one plain failure. Saving encodes everything in
 * memory and checks its size before the file is touched.
 */
#include "game_companion/collection.hpp"

#include <cmath>

#include "game_context/text.hpp"
#include "kv3/base/files.hpp"

namespace kv3::game_companion {

namespace {

// --- writing ---

void append_unsigned(std::string& out, uint64_t v) { out += std::to_string(v); }

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_string(out, *s);
  else
    out += "null";
}

void append_entry(std::string& out, const Entry& e) {
  out += "{\"name\":";
  append_json_string(out, e.name);
  out += ",\"acquiredAt\":";
  append_unsigned(out, e.acquired_at);
  out += ",\"source\":";
  append_json_string(out, e.source);
  out += '}';
}

void append_trade(std::string& out, const Trade& t) {
  out += "{\"id\":";
  append_json_string(out, t.id);
  out += ",\"side\":";
  append_json_string(out, t.side);
  out += ",\"at\":";
  append_json_string(out, t.at);
  out += ",\"resource\":";
  append_json_string(out, t.resource);
  out += ",\"scu\":";
  append_json_real(out, t.scu);
  out += ",\"amount\":";
  append_json_real(out, t.amount);
  out += ",\"shop\":";
  append_json_string(out, t.shop);
  out += ",\"kiosk\":";
  append_json_string(out, t.kiosk);
  out += ",\"player\":";
  append_json_string(out, t.player);
  out += ",\"ship\":";
  append_optional_string(out, t.ship);
  out += ",\"location\":";
  append_optional_string(out, t.location);
  out += ",\"state\":";
  append_json_string(out, t.state);
  out += ",\"failure\":";
  append_optional_string(out, t.failure);
  out += '}';
}

// Both sets are sorted and free of duplicates, so equal collections give the same text.
template <class Set>
void append_string_array(std::string& out, const Set& set) {
  out += '[';
  bool first = true;
  for (const auto& s : set) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, s);
  }
  out += ']';
}

// The write callback appends the value alone; the key, colon and commas are handled here. The
// map's sorted order becomes the member order.
template <class Map, class Write>
void append_object(std::string& out, const Map& map, Write write) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    write(out, value);
  }
  out += '}';
}

// --- reading ---

struct Refused {};

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string need_string(const Json& v) {
  if (!v.is_string()) throw Refused{};
  return v.get<std::string>();
}

// A missing field and an explicit null both come back as nullopt; a value of another type is still
// refused.
std::optional<std::string> string_or_null(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return need_string(*v);
}

// The number may be held as unsigned or signed, so both forms are tried. -1 is refused, and so is
// 5.0, because it is held as a real.
uint64_t need_whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  throw Refused{};
}

// Whole numbers pass too, so 3 is read as 3.0.
double need_number(const Json& v) {
  if (!v.is_number()) throw Refused{};
  double d = v.get<double>();
  if (!std::isfinite(d)) throw Refused{};
  return d;
}

bool need_bool(const Json& v) {
  if (!v.is_boolean()) throw Refused{};
  return v.get<bool>();
}

// The fields of a record in declaration order, read from either form. A
// missing field is nullptr; the array form may stop early only where the
// caller allows it (min_fields).
std::vector<const Json*> record_fields(const Json& v, const std::vector<const char*>& keys, size_t min_fields) {
  std::vector<const Json*> fields(keys.size(), nullptr);
  if (v.is_object()) {
    // Members with other names are skipped, and min_fields plays no part in this form: a caller
    // finds a gap when it passes the nullptr to required().
    for (size_t i = 0; i < keys.size(); ++i) fields[i] = member(v, keys[i]);
  } else if (v.is_array()) {
    // With the 8 keys and minimum of 4 used for the collection, arrays of 4 to 8 values pass, and
    // 3 or 9 are refused.
    if (v.size() < min_fields || v.size() > keys.size()) throw Refused{};
    for (size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
  } else {
    throw Refused{};
  }
  return fields;
}

const Json& required(const Json* v) {
  if (!v) throw Refused{};
  return *v;
}

Entry decode_entry(const Json& v) {
  auto f = record_fields(v, {"name", "acquiredAt", "source"}, 3);
  return Entry{need_string(required(f[0])), need_whole(required(f[1])), need_string(required(f[2]))};
}

Trade decode_trade(const Json& v) {
  // The indexes below follow this key list, so the two must change together. The minimum equals
  // the key count, so the array form needs all 13 values, with null for an absent ship, location
  // or failure.
  auto f = record_fields(v,
                         {"id", "side", "at", "resource", "scu", "amount", "shop", "kiosk", "player", "ship",
                          "location", "state", "failure"},
                         13);
  Trade t;
  t.id = need_string(required(f[0]));
  t.side = need_string(required(f[1]));
  t.at = need_string(required(f[2]));
  t.resource = need_string(required(f[3]));
  t.scu = need_number(required(f[4]));
  t.amount = need_number(required(f[5]));
  t.shop = need_string(required(f[6]));
  t.kiosk = need_string(required(f[7]));
  t.player = need_string(required(f[8]));
  t.ship = string_or_null(f[9]);
  t.location = string_or_null(f[10]);
  t.state = need_string(required(f[11]));
  t.failure = string_or_null(f[12]);
  return t;
}

std::set<std::string> decode_texts(const Json& v) {
  if (!v.is_array()) throw Refused{};
  std::set<std::string> out;
  // Repeated texts are accepted and collapse into one.
  for (const auto& item : v) out.insert(need_string(item));
  return out;
}

template <class T, class Decode>
std::map<std::string, T> decode_map(const Json& v, Decode decode) {
  if (!v.is_object()) throw Refused{};
  std::map<std::string, T> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), decode(it.value()));
  return out;
}

// The order gives the positions of the array form, and decode_collection and repeated_key_allowed
// use those positions as plain numbers. A key inserted in the middle would shift them.
constexpr const char* kSavedKeys[] = {"path",      "enabled", "entries",  "watchlist",
                                      "dismissed", "trades",  "workbook", "workbook_revision"};

// Repeated member names are refused in the records themselves (the collection,
// an entry, a trade); in the entries and trades maps, in the workbook and in
// skipped members the later one wins.
bool repeated_key_allowed(const std::vector<JsonPathStep>& path) {
  // The path leads to the object that holds the repeated name, so an empty one means the
  // collection itself.
  if (path.empty()) return false;
  const auto& top = path[0];
  // In the array form the top step is a position: 2 is entries and 5 is trades. A path of one step
  // is the map, where repeats pass; two steps, such as entries then a blueprint name, is a single
  // record, where they are refused.
  bool entries_or_trades = top.index ? (*top.index == 2 || *top.index == 5)
                                     : (top.name == "entries" || top.name == "trades");
  return !(entries_or_trades && path.size() == 2);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The start of the stretch not yet copied. For a"b the quote at 1 flushes a, sets run to 2 and
  // adds the escape; the append after the loop writes b.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass here unchanged, so UTF-8 text is not escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_real(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += Json(value).dump();
}

Result<std::string> encode_collection(const Saved& saved) {
  std::string out;
  out += "{\"path\":";
  if (saved.path) {
    const std::string& text = saved.path->native();
    // A path is raw bytes and may not be UTF-8. It is refused, not repaired, since altered bytes
    // would name another file.
    if (!game_context::is_valid_utf8(text)) return fail("path is not valid UTF-8");
    append_json_string(out, text);
  } else {
    out += "null";
  }
  out += ",\"enabled\":";
  out += saved.enabled ? "true" : "false";
  out += ",\"entries\":";
  append_object(out, saved.entries, append_entry);
  out += ",\"watchlist\":";
  append_string_array(out, saved.watchlist);
  out += ",\"dismissed\":";
  append_string_array(out, saved.dismissed);
  out += ",\"trades\":";
  append_object(out, saved.trades, append_trade);
  out += ",\"workbook\":";
  // The replace handler puts U+FFFD in place of invalid UTF-8 in the workbook; the default handler
  // would throw.
  out += saved.workbook.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ",\"workbook_revision\":";
  append_unsigned(out, saved.workbook_revision);
  out += '}';
  return out;
}

Result<Saved> decode_collection(std::string_view bytes) {
  StrictJsonOptions options;
  options.allow_repeated_key = repeated_key_allowed;
  auto parsed = parse_json_strict(bytes, options);
  if (!parsed) return parsed.failure();
  try {
    // The pointers in f lead into parsed, which must stay alive until saved is filled. The minimum
    // of 4 reaches as far as watchlist.
    auto f = record_fields(*parsed, {std::begin(kSavedKeys), std::end(kSavedKeys)}, 4);
    Saved saved;
    if (f[0] && !f[0]->is_null()) saved.path = std::filesystem::path(need_string(*f[0]));
    saved.enabled = need_bool(required(f[1]));
    saved.entries = decode_map<Entry>(required(f[2]), decode_entry);
    saved.watchlist = decode_texts(required(f[3]));
    // From here on a missing field keeps the default from Saved. A null is not the same as
    // missing: for dismissed, trades or the revision it refuses the whole file, while the workbook
    // takes any value.
    if (f[4]) saved.dismissed = decode_texts(*f[4]);
    if (f[5]) saved.trades = decode_map<Trade>(*f[5], decode_trade);
    if (f[6]) saved.workbook = *f[6];
    if (f[7]) saved.workbook_revision = need_whole(*f[7]);
    return saved;
  } catch (const Refused&) {
    return fail("not a collection");
  }
}

Status save_collection(const Saved& saved, const std::filesystem::path& file) {
  // A bare file name has no parent path and is refused before any encoding.
  if (!file.has_parent_path()) return fail("Local storage unavailable.");
  auto text = encode_collection(saved);
  if (!text) return fail("Collection could not be saved.");
  // A file the reader would refuse must never replace a readable one.
  if (text->size() > kMaxCollectionBytes)
    return fail("The collection is too large to save. Remove entries or export older records first.");
  auto written = write_file_atomic(file, *text);
  if (!written) {
    // Tell a failed replace step from a failed write: the temporary file was
    // complete when only the rename failed.
    return fail(written.error().starts_with("cannot replace") ? "Collection could not be replaced. Existing collection kept."
                                                              : "Collection could not be saved.");
  }
  return {};
}

}  // namespace kv3::game_companion
