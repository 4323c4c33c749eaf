/*
 * Builds a temporary voice folder around the fake engine's binary and exchanges files with it:
 * `fake-engine.json` carries instructions in and `fake-engine.log` brings back what the fake did.
 * Manifest digests are computed from the files on disk at each call, so a manifest made before a
 * file changed no longer matches it. The log queries read the whole log again each time, and the
 * two waits poll those queries.
 */
#include "fake_engine_folder.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kv3/base/crypto.hpp"

namespace kv3::test {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a log that does not exist yet counts as
// no lines instead of an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Tests the condition before the deadline, so one that already holds returns at once without
// sleeping.
template <class Pred>
bool wait_real(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kv3-test-XXXXXX").string();
  // mkdtemp replaces the six X's inside the string's own buffer, so the pattern is the real folder
  // name only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Entries can be removed only from a folder its owner may write and search, so those rights are
  // put back first. Both calls take an error code because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

FakeEngineFolder::FakeEngineFolder() {
  fs::copy_file(fs::path(KV3_FAKES_DIR) / "fake_radio_engine", path() / "ulmix-voice-linux");
  write_text(path() / "libSDL3.so.0", "fake audio library\n");
  write_text(path() / "libmsquic.so.2", "fake transport library\n");
  write_text(path() / "kv3-private-linux", "fake participant worker\n");
}

nlohmann::json FakeEngineFolder::manifest(bool participant_worker) const {
  nlohmann::json m = {
      {"protocol", 2},
      {"features", {"duplex-v1", "community-v1", "participant-enrollment-v1"}},
      {"version", "0.1.0-test"},
      {"platform", "linux-x64"},
      {"sha256", sha256_hex(read_text(path() / "ulmix-voice-linux"))},
      {"sdlSha256", sha256_hex(read_text(path() / "libSDL3.so.0"))},
      {"msquicSha256", sha256_hex(read_text(path() / "libmsquic.so.2"))},
  };
  if (participant_worker) m["participantSha256"] = sha256_hex(read_text(path() / "kv3-private-linux"));
  return m;
}

void FakeEngineFolder::instruct(const nlohmann::json& control) const {
  // Replaced in one step: the fake may be reading it.
  write_text(path() / "fake-engine.json.new", control.dump());
  // Both names are in one folder, so the rename stays within a filesystem and a reader sees either
  // the old file or the whole new one.
  fs::rename(path() / "fake-engine.json.new", path() / "fake-engine.json");
}

std::vector<std::string> FakeEngineFolder::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path() / "fake-engine.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int FakeEngineFolder::starts() const {
  int n = 0;
  for (const auto& line : log_lines())
    if (line.rfind("start ", 0) == 0) ++n;
  return n;
}

// "start " is six characters, so "start 4711" gives 4711.
std::vector<int> FakeEngineFolder::start_pids() const {
  std::vector<int> out;
  for (const auto& line : log_lines())
    if (line.rfind("start ", 0) == 0) out.push_back(std::stoi(line.substr(6)));
  return out;
}

std::vector<nlohmann::json> FakeEngineFolder::requests() const {
  std::vector<nlohmann::json> out;
  // Parsing without exceptions turns a malformed line into a discarded value that is still added:
  // the count stays equal to the number of "in " lines, and `request_kinds` shows it as "?".
  for (const auto& line : log_lines())
    if (line.rfind("in ", 0) == 0) out.push_back(nlohmann::json::parse(line.substr(3), nullptr, false));
  return out;
}

std::vector<std::string> FakeEngineFolder::request_kinds() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.is_object() ? r.value("kind", "") : "?");
  return out;
}

bool FakeEngineFolder::wait_for_requests(size_t n) const {
  return wait_real([&] { return requests().size() >= n; });
}

bool FakeEngineFolder::wait_for_starts(int n) const {
  return wait_real([&] { return starts() >= n; });
}

}  // namespace kv3::test
