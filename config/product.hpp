#pragma once
// Product identity and build settings compiled into the program.
#include <string>
#include <string_view>

namespace kv3::config {

inline constexpr std::string_view kProductName = "Pellacrest KV-3 Public";
inline constexpr std::string_view kVersion = "1.0.0-preview.22";
inline constexpr std::string_view kIdentifier = "space.qdrcorp.kv3.public";
inline constexpr std::string_view kDeepLinkScheme = "pellacrest-kv3";

// The service's www host (build setting KV3_SERVICE_HOST) and its origin.
std::string_view service_host();
std::string service_origin();  // "https://" + host
// The download site's host (build setting KV3_DOWNLOAD_HOST).
std::string_view download_host();

}  // namespace kv3::config
