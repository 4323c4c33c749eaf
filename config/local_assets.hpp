#pragma once
// Serving the program's own pages from the compiled asset table: the lookup
// order, the brotli decoding on every request, and the content-security policy
// on HTML pages only.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/assets.hpp"
#include "host/builder.hpp"
#include "kv3/base/result.hpp"

namespace kv3::config {

// The table with the two script hashes that were made together with it.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::string launcher_script_hash;  // "'sha256-…'" of /kv3.js
  std::string sheet_script_hash;     // "'sha256-…'" of /private-radio-sheet.js
};

AssetTable compiled_asset_table();

// The entry for a request path: the path without its leading "/" ("" becomes
// "index.html"), then that path + ".html", + "/index.html", and finally
// "index.html"; keys compare exactly, with "/" in front.
const AssetEntry* find_asset(const AssetTable& table, std::string_view request_path);

// The decoded bytes of one entry (its brotli stream decoded in full).
Result<std::string> decode_asset(const AssetEntry& entry);

std::string_view mime_type_of(std::string_view key);

// What the local-page scheme answers for a request path; `csp` goes on HTML
// pages only. Nothing when the entry cannot be decoded.
std::optional<host::LocalAsset> serve_local_asset(const AssetTable& table, const std::string& csp,
                                                  std::string_view request_path);

}  // namespace kv3::config
