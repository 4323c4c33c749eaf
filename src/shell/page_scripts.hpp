#pragma once
// The texts the program injects into service pages (scripts/, embedded at
// build time with the service origin filled in).
#include <string>
#include <string_view>

namespace kv3::lib {

// This edition's product word, as the page bridge sees it.
inline constexpr std::string_view kProductWord = "kv3";

// The page bridge with its three placeholders still in it.
std::string_view page_bridge_template();
// The downloads guard, injected as it stands.
std::string_view downloads_guard_script();

// The page bridge for one window: the product word, then the slug as a JSON
// string literal, then the rendering mode ("system" with GPU acceleration,
// else "software"), each at every occurrence.
std::string page_bridge_script(std::string_view slug, bool gpu_active);

}  // namespace kv3::lib
