// What a routed `game_status` costs over a paired link on loopback: a gaming
// PC and a second PC, each a fake host in this process, linked over real TLS
// with the connection kept; beside it a bare TLS echo of the same frame sizes
// over the same loopback, and the ratio of the two.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/product.hpp"
#include "fake_clipboard.hpp"
#include "fake_host.hpp"
#include "game_companion/state.hpp"
#include "paired/client.hpp"
#include "paired/hosting.hpp"
#include "paired/actions.hpp"
#include "paired/identity.hpp"
#include "paired/second_pc.hpp"
#include "voice/state.hpp"
#include "stats.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kv3;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Shared by the three timed series. With 1000 samples the 99th percentile rests on about the ten
// slowest rounds.
constexpr int kRounds = 1000;
const std::string kSlug = "qdr-corp";
const std::string kLabel = "workspace-qdr-corp";
const Json kMember = {{"handle", "Jon_Arris"}, {"profileId", "6F1C2D3E-4B5A-4968-8776-A5B4C3D2E1F0"}};

// Ends through std::exit, which destroys no local objects: a failure in the middle of a run does
// not go through the waits in ~Pcs or ~EchoServer.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "paired_route_bench: %s\n", why.c_str());
  std::exit(1);
}

// Both PCs build their window under the same label, and the calls in this bench name their window
// by it. The window is looked up again by label because building it gives only success or failure
// here.
std::shared_ptr<host::fake::FakeWindow> workspace_window(host::fake::FakeApp& app) {
  if (!app.build_window({.label = kLabel, .url = config::service_origin() + "/org/qdr-corp/kv-3"}).ok())
    die("no workspace window");
  return app.window(kLabel);
}

// The membership check of both PCs: the member, a proof, every proof verified.
Result<Json> membership(host::App&, const std::string&, const Json& body) {
  Json answer = kMember;
  answer["tenant"] = kSlug;
  answer["proof"] = "proof-1";
  // The default "" lets a body without an action through as a plain membership question; only
  // "verify" adds the `verified` field.
  if (body.value("action", "") == "verify") answer["verified"] = true;
  return answer;
}

// Sets both PCs up and pairs them in the constructor, so a finished object is ready to route.
// States and settings have to be in place before the pairing at the end, which runs with them.
struct Pcs {
  explicit Pcs(const fs::path& root)
      : gaming(host::Paths{root / "local", root / "roaming", root / "res"}) {
    // The program's task pools (the fake host's own starts a thread per task).
    gaming.use_task_pool(4);
    second.use_task_pool(4);
    // The pointer is kept after manage() so that the settings below reach the same state object
    // the app holds.
    auto gaming_state = std::make_shared<paired::State>();
    gaming.manage(gaming_state);
    gaming.manage(std::make_shared<game_companion::State>(std::make_shared<ManualClock>(),
                                                          std::make_shared<testing::FakeClipboard>()));
    gaming.manage(std::make_shared<voice::State>());
    gaming_window = workspace_window(gaming);
    gaming_state->settings.with([](paired::HostSettings& s) {
      // Port 0 leaves the choice of a free port to the system, so the bench needs no fixed one.
      s.port = 0;
      s.address_policy = [](std::string_view a) -> Result<std::string> { return std::string(a); };
      s.membership = membership;
    });

    auto second_state = std::make_shared<paired::State>();
    second.manage(second_state);
    workspace_window(second);
    second_state->settings.with([](paired::HostSettings& s) { s.membership = membership; });
    second_state->link_settings.with([](paired::LinkSettings& s) {
      s.policy = paired::parse_gaming_pc_address;
      s.radio_status = [](host::App&, const lib::Call&) -> Result<Json> { return Json{{"state", nullptr}}; };
    });

    // Order matters: the gaming PC has to issue the invitation first, since the second PC's
    // pairing call carries it as an argument.
    auto hosted = paired::host_pairing(gaming, gaming_window, "127.0.0.1");
    if (!hosted) die(hosted.error());
    lib::Call call;
    call.command = "companion_pair";
    call.window_label = kLabel;
    call.args = {{"invitation", hosted->at("invitation")}};
    auto paired_answer = paired::companion_pair_body(second, call);
    if (!paired_answer) die(paired_answer.error());
    invitation = hosted->at("invitation").get<std::string>();
  }
  // Ends the pairing on both sides, then keeps the gaming PC running until its counted threads are
  // gone, for at most 30 seconds, because the members are destroyed right after this body.
  ~Pcs() {
    paired::end_workspace_pairing(second, kSlug);
    paired::end_workspace_pairing(gaming, kSlug);
    gaming.run_until([&] { return gaming.state<paired::State>().running_threads.load() == 0; },
                     std::chrono::seconds(30));
  }
  host::fake::FakeApp gaming;
  host::fake::FakeApp second;
  std::shared_ptr<host::fake::FakeWindow> gaming_window;
  std::string invitation;
};

// A TLS server on loopback that answers every frame with `answer_bytes` bytes.
class EchoServer {
 public:
  EchoServer(paired::SslCtxPtr ctx, size_t answer_bytes) : ctx_(std::move(ctx)), answer_(answer_bytes, 'x') {
    listener_ = paired::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname writes it
    // back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_.fd(), 1) != 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("no echo listener");
    port_ = ntohs(a.sin_port);
    // Serves a single connection. The socket already listens, so a client may connect before this
    // thread reaches accept. The loop ends when a read or write fails, as it does once the client
    // closes.
    thread_ = std::thread([this] {
      paired::Socket peer(::accept(listener_.fd(), nullptr, nullptr));
      auto tls = paired::TlsStream::server(ctx_.get(), peer.fd());
      while (tls) {
        auto frame = paired::read_frame(*tls, paired::kMaxRequestFrame);
        if (!frame.body || !paired::write_frame(*tls, answer_, paired::kMaxAnswerFrame)) return;
      }
    });
  }
  // Join returns only after the serving thread has ended, so the client's connection must be
  // closed before this object goes.
  ~EchoServer() { thread_.join(); }
  paired::GamingPcAddress address() const { return {0x7F000001u, port_}; }

 private:
  paired::SslCtxPtr ctx_;
  std::string answer_;
  paired::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Figures {
  double median_us, p99_us;
};

Figures figures(const std::vector<double>& us) { return {kv3::bench::median(us), kv3::bench::percentile(us, 0.99)}; }

// Space is reserved up front and each sample is stored after its end time is read, so the vector's
// work stays out of the figures.
template <class Once>
std::vector<double> timed(Once once) {
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return us;
}

}  // namespace

int main() {
  // The process id keeps runs at the same time in separate directories.
  const fs::path root = fs::temp_directory_path() / ("kv3-paired-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  size_t request_bytes = 0, answer_bytes = 0;
  Figures routed{}, local{};
  {
    // This scope ends both PCs before the echo is timed and before their directory is removed.
    Pcs pcs(root);
    lib::Call call;
    call.command = "companion_route";
    call.window_label = kLabel;
    call.args = {{"args", kMember}, {"operation", "game_status"}};
    // One untimed call first: it proves the route works and supplies the real answer whose size
    // the echo copies.
    auto first = paired::companion_route_body(pcs.second, call);
    if (!first) die(first.error());
    // The frames of one round trip, as the link writes them.
    request_bytes = Json{{"args", kMember}, {"operation", "game_status"}, {"proof", "proof-1"},
                         {"secret", std::string(64, 'x')}, {"sequence", kRounds}}
                        .dump()
                        .size();
    // Only lengths matter here. The sequence 1000 takes four digits, so the wrapper adds 26
    // characters to the value's own JSON text.
    answer_bytes = Json{{"sequence", kRounds}, {"value", Json::parse(first->at("value").dump())}}.dump().size();
    routed = figures(timed([&] {
      auto answer = paired::companion_route_body(pcs.second, call);
      if (!answer) die(answer.error());
    }));
    // The same action called directly on the gaming PC, without the link, shows how much of the
    // routed time is the action itself.
    local = figures(timed([&] {
      auto answer = paired::dispatch_paired_action(pcs.gaming, "game_status", kMember, pcs.gaming_window,
                                                   kMember["profileId"], kMember["handle"]);
      if (!answer) die(answer.error());
    }));
  }

  auto identity = paired::make_listener_identity("127.0.0.1");
  if (!identity) die(identity.error());
  Figures bare{};
  {
    EchoServer echo(identity->server, answer_bytes);
    // Declared after `echo`, so it is destroyed first; that closes the connection and lets the
    // echo thread end. The handshake happens here, outside the timed rounds.
    auto connection = paired::connect_gaming_pc(echo.address(), identity->certificate_text);
    if (!connection) die(connection.error());
    std::string request(request_bytes, 'x');
    bare = figures(timed([&] {
      auto& tls = *(*connection)->tls;
      // A round is one write and then one read; a failed write skips the read, which would have no
      // answer to wait for.
      if (!paired::write_frame(tls, request, paired::kMaxRequestFrame) ||
          !paired::read_frame(tls, paired::kMaxAnswerFrame).body)
        die("echo failed");
    }));
  }
  fs::remove_all(root);

  std::printf("frames: request %zu bytes, answer %zu bytes; %d round trips each, one connection kept\n", request_bytes,
              answer_bytes, kRounds);
  std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "routed game_status", routed.median_us, routed.p99_us);
  std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "bare TLS echo, same frame sizes", bare.median_us,
              bare.p99_us);
  std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "game_status on the gaming PC alone", local.median_us,
              local.p99_us);
  // Each ratio divides two summary figures, not paired rounds: medians of 300 and 100 us would
  // print 3.00.
  std::printf("%-34s median %8.2f        p99 %8.2f\n", "routed / bare", routed.median_us / bare.median_us,
              routed.p99_us / bare.p99_us);
  return 0;
}
