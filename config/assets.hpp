#pragma once
// The compiled table of the program's own local pages (generated at build time
// from dist-kv3/): each entry is a complete brotli stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv3::config {

struct AssetEntry {
  std::string_view key;  // "/index.html"
  const uint8_t* data;   // brotli stream
  size_t size;
  size_t decoded_size;
};

std::span<const AssetEntry> asset_entries();
// "'sha256-…'" sources for the CSP: the launcher script and the sheet script.
std::string_view launcher_script_hash();
std::string_view sheet_script_hash();

}  // namespace kv3::config
