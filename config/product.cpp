/*
 * Returns the hosts fixed at build time and derives the https origin from one.
 */
#include "config/product.hpp"

namespace kv3::config {

std::string_view service_host() { return KV3_SERVICE_HOST; }
std::string service_origin() { return "https://" + std::string(service_host()); }
std::string_view download_host() { return KV3_DOWNLOAD_HOST; }

}  // namespace kv3::config
