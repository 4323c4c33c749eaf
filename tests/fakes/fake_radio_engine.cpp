// A stand-in for the radio engine: speaks the line protocol on standard input
// and output and does what the test tells it.
//
// It lives in a voice folder the test made. Beside it:
//   fake-engine.json  what to do, re-read for every request:
//                     {"<kind>": [actions], "@start": [actions], "@default": [actions]}
//   fake-engine.log   written by the fake: "start <pid>" when it starts, then
//                     "in <line>" for every request line it reads.
// A request that carries "fake": [actions] does those instead.
//
// Actions (one member each):
//   {"reply": {...}}      reply: {"requestId": id} merged with the object
//   {"error": {...}}      reply: {"requestId": id, "kind": "error"} merged with the object
//   {"send": value}       write the value as one line
//   {"state": {...}}      write {"state": {...}}
//   {"levels": n}         write n "levels" messages
//   {"raw": "text"}       write text and a newline
//   {"long": n}           write one JSON text line of n bytes with its newline
//   {"nest": n}           write one line of arrays nested n deep
//   {"hold": true}        do not reply now
//   {"release": true}     reply {"requestId": id, "late": true} to every held request
//   {"exit": code}        exit with that code
//   {"ignore": true}      never read again (and never exit)
// Without instructions: "connect" sends a connected state and replies
// {"requestId", "connected": true}; every other kind replies {"requestId", "ok": true}.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path g_dir;
std::vector<std::string> g_held;

void write_out(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) _exit(3);
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void log_line(const std::string& text) {
  int fd = ::open((g_dir / "fake-engine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

Json control() {
  std::ifstream in(g_dir / "fake-engine.json");
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = Json::parse(ss.str(), nullptr, false);
  return v.is_object() ? v : Json::object();
}

Json with_id(const std::string& id, Json extra) {
  Json out = extra.is_object() ? extra : Json::object();
  out["requestId"] = id;
  return out;
}

void run(const Json& actions, const std::string& id) {
  for (const auto& action : actions) {
    if (!action.is_object() || action.empty()) continue;
    // The member's name and value, taken while the iterator is alive.
    const auto first = action.begin();
    const std::string name = first.key();
    const Json& arg = first.value();
    if (name == "reply") {
      write_out(with_id(id, arg).dump());
    } else if (name == "error") {
      Json out = with_id(id, arg);
      out["kind"] = "error";
      write_out(out.dump());
    } else if (name == "send") {
      write_out(arg.dump());
    } else if (name == "state") {
      write_out(Json{{"state", arg}}.dump());
    } else if (name == "levels") {
      int n = arg.get<int>();
      for (int i = 0; i < n; ++i) write_out(Json{{"kind", "levels"}, {"inputPeak", i % 100}, {"outputPeak", i % 50}}.dump());
    } else if (name == "raw") {
      write_out(arg.get<std::string>());
    } else if (name == "long") {
      size_t n = arg.get<size_t>();
      write_out("\"" + std::string(n - 3, 'x') + "\"");
    } else if (name == "nest") {
      size_t n = arg.get<size_t>();
      write_out(std::string(n, '[') + std::string(n, ']'));
    } else if (name == "hold") {
      if (!id.empty()) g_held.push_back(id);
    } else if (name == "release") {
      for (const auto& held : g_held) write_out(Json{{"requestId", held}, {"late", true}}.dump());
      g_held.clear();
    } else if (name == "exit") {
      _exit(arg.get<int>());
    } else if (name == "ignore") {
      for (;;) ::pause();
    }
  }
}

Json default_actions(const Json& request) {
  if (request.value("kind", "") == "connect") {
    Json state = {{"connected", true}, {"sessionId", "fake-session"}, {"transmitting", false},
                  {"settings", request.value("settings", Json())}};
    return Json::array({Json{{"state", state}}, Json{{"reply", {{"connected", true}}}}});
  }
  return Json::array({Json{{"reply", {{"ok", true}}}}});
}

}  // namespace

int main(int, char**) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  g_dir = fs::path(self).parent_path();
  log_line("start " + std::to_string(::getpid()));

  Json start = control().value("@start", Json::array());
  run(start, "");

  std::string line;
  while (std::getline(std::cin, line)) {
    log_line("in " + line);
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    std::string id = request.value("requestId", "");
    std::string kind = request.value("kind", "");
    Json actions;
    if (request.contains("fake")) {
      actions = request["fake"];
    } else {
      Json c = control();
      if (c.contains(kind)) actions = c[kind];
      else if (c.contains("@default")) actions = c["@default"];
      else actions = default_actions(request);
    }
    run(actions, id);
  }
  return 0;
}
