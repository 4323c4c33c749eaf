// A stand-in for the system browser in GUI tests: registered as the desktop's
// https handler, it notes every address it is asked to open and, for a
// sign-in address (one with "zadider_request"), plays the service's redirect
// back to the program's loopback return server with a receipt.
//
//   KV3_FAKE_BROWSER_LOG      file to which each address and each answer status is appended
//   KV3_FAKE_BROWSER_RECEIPT  the receipt to return (43 characters; a fixed one when unset)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string query_value(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

int play_return(const std::string& request_id, const std::string& receipt) {
  int port = std::stoi(request_id.substr(4, 4), nullptr, 16);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  std::string request = "GET /ulmix-desktop-return/" + request_id + "/" + receipt +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Agent: kv3-fake-browser\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string url = argv[1];
  const char* log_path = std::getenv("KV3_FAKE_BROWSER_LOG");
  auto note = [&](const std::string& line) {
    if (log_path) std::ofstream(log_path, std::ios::app) << line << "\n";
  };
  note("open " + url);
  std::string request_id = query_value(url, "zadider_request");
  if (request_id.size() == 64) {
    const char* receipt = std::getenv("KV3_FAKE_BROWSER_RECEIPT");
    int status = play_return(request_id, receipt ? receipt : "fAkEbRoWsErReCeIpT-fAkEbRoWsErReCeIpT_01234");
    note("return " + std::to_string(status));
  }
  return 0;
}
