#pragma once
// Makes the stand-in system browser (tests/fakes/kv3_fake_browser) the
// desktop's handler for http and https addresses in the test's own XDG
// folders; it appends "open <address>" to `log` for every address it gets.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kv3::test {

inline void register_stand_in_browser(const std::filesystem::path& log) {
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(data / "applications");
  std::ofstream(data / "applications" / "kv3-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=KV-3 test browser\nNoDisplay=true\n"
      << "Exec=" << KV3_FAKES_DIR << "/kv3_fake_browser %u\n"
      << "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                          << "x-scheme-handler/https=kv3-fake-browser.desktop\n"
                                          << "x-scheme-handler/http=kv3-fake-browser.desktop\n";
  setenv("KV3_FAKE_BROWSER_LOG", log.c_str(), 1);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kv3::test
