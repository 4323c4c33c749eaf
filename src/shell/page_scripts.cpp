/*
 * Fills in the page bridge template for one window, one placeholder after another.
 */
#include "shell/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace kv3::lib {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // Searching on from behind the inserted value prevents an endless loop when the value itself
  // contains the placeholder.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string page_bridge_script(std::string_view slug, bool gpu_active) {
  std::string text(page_bridge_template());
  replace_all(text, "__ZADIDER_PRODUCT__", kProductWord);
  // Invalid UTF-8 in the slug is replaced; the default handler would throw.
  auto literal = nlohmann::json(std::string(slug)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  replace_all(text, "__WORKSPACE_SLUG__", literal);
  replace_all(text, "__RENDERING_MODE__", gpu_active ? "system" : "software");
  return text;
}

}  // namespace kv3::lib
