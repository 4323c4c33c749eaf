#pragma once
// The live processes a test process started, read from /proc.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kv3::test {

// Children of this process whose command name contains `name` (WebKit's web
// processes are "WebKitWebProces", cut to 15 characters); zombies left out.
inline std::vector<pid_t> child_processes_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.substr(open + 1, close - open - 1).find(name) == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z') out.push_back(std::stoi(pid));
  }
  return out;
}

inline std::vector<pid_t> web_processes() { return child_processes_named("WebKitWebProces"); }

}  // namespace kv3::test
