/*
 * Turns a request path into a page: find_asset picks the table entry, decode_asset unpacks it, and
 * serve_local_asset adds a MIME type and, for HTML, the policy text. No decoded page is kept
 * between requests, so each call creates its own decoder and shares no state with other calls. The
 * pointer from find_asset refers to the array behind the table's span, not to the table object
 * itself.
 */
#include "config/local_assets.hpp"

#include <brotli/decode.h>

#include <memory>
#include <utility>

namespace kv3::config {

AssetTable compiled_asset_table() {
  return {config::asset_entries(), std::string(config::launcher_script_hash()),
          std::string(config::sheet_script_hash())};
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  auto lookup = [&](const std::string& key) -> const AssetEntry* {
    for (const auto& e : table.entries)
      if (e.key == key) return &e;
    return nullptr;
  };
  // An unknown path ends at the index page: "/nope.png" tries "/nope.png", "/nope.png.html" and
  // "/nope.png/index.html", then gets "/index.html". Null therefore comes back only for a table
  // without that page.
  for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                       std::string("/index.html")})
    if (auto* e = lookup(candidate)) return e;
  return nullptr;
}

Result<std::string> decode_asset(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return fail("out of memory");
  std::string out;
  out.reserve(entry.decoded_size);
  size_t available_in = entry.size;
  const uint8_t* next_in = entry.data;
  uint8_t buffer[16384];
  for (;;) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    auto r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The decoder was given all the input at the start, so a request for more means a truncated
    // stream and ends here like a corrupt one.
    return fail("the page " + std::string(entry.key) + " is not a complete brotli stream");
  }
  if (available_in != 0) return fail("the page " + std::string(entry.key) + " has bytes after its brotli stream");
  return out;
}

std::string_view mime_type_of(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},  {".css", "text/css"},       {".js", "text/javascript"},      {".webp", "image/webp"},
      {".png", "image/png"},   {".svg", "image/svg+xml"},  {".json", "application/json"},
  };
  for (const auto& [extension, type] : kTypes)
    if (key.ends_with(extension)) return type;
  return "application/octet-stream";
}

std::optional<host::LocalAsset> serve_local_asset(const AssetTable& table, const std::string& csp,
                                                  std::string_view request_path) {
  const AssetEntry* entry = find_asset(table, request_path);
  if (!entry) return std::nullopt;
  auto bytes = decode_asset(*entry);
  if (!bytes) return std::nullopt;
  // The type follows the key that was found, not the path asked for, so a missing image that fell
  // back to the index page goes out as text/html with the policy.
  host::LocalAsset asset{std::move(*bytes), std::string(mime_type_of(entry->key)), std::nullopt};
  if (asset.mime_type == "text/html") asset.csp = csp;
  return asset;
}

}  // namespace kv3::config
