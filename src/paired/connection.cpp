// One accepted connection of the gaming PC: framed requests in, framed
// answers out, one session step at a time on this thread.
#include "kv3/base/json_strict.hpp"
#include "paired/hosting.hpp"
#include "paired/state.hpp"

namespace kv3::paired {

namespace {

using Json = nlohmann::json;

// The request's `sequence` when it is a non-negative integer, else 0.
uint64_t echoed_sequence(const Json& request) {
  if (!request.is_object()) return 0;
  auto it = request.find("sequence");
  return it == request.end() ? 0 : non_negative_integer(*it).value_or(0);
}

// The answer of a successful `pair` carries the session secret.
bool is_pairing_confirmation(const Json& answer) {
  auto value = answer.find("value");
  return value != answer.end() && value->is_object() && value->contains("secret") && (*value)["secret"].is_string();
}

// The answer of a carried-out `disconnect`.
bool is_disconnect_confirmation(const Json& answer) {
  auto value = answer.find("value");
  if (value == answer.end() || !value->is_object()) return false;
  auto disconnected = value->find("disconnected");
  return disconnected != value->end() && *disconnected == true;
}

// The second PC never got its pairing: forget its address and the secret it
// may yet read, so the invitation can pair again.
void undo_pairing(State& paired, const PairedConnection& c, uint64_t sequence) {
  std::lock_guard operation(paired.operation_lock);
  auto lock = paired.state.lock();
  if (lock.poisoned()) return;
  auto* hosting = std::get_if<Hosting>(&*lock);
  if (!hosting || paired.generation.load() != c.generation || hosting->peer_address != c.peer_ip ||
      hosting->last_sequence != sequence)
    return;
  hosting->peer_address.reset();
  hosting->last_sequence = 0;
  hosting->last_activity = 0;
  hosting->session_secret = new_pairing_token();
}

}  // namespace

void serve_paired_connection(PairedConnection c) {
  struct CountDown {
    std::atomic<int>& active;
    ~CountDown() { active.fetch_sub(1); }
  } count_down{*c.active};
  auto& paired = c.app->state<State>();
  HostSettings settings = host_settings(*c.app);
  (void)set_socket_timeouts(c.socket.fd(), settings.receive_timeout, settings.send_timeout);
  auto tls = TlsStream::server(c.server.get(), c.socket.fd());
  if (!tls) return;
  // One deadline, however the peer spreads its bytes: from the accept, the
  // handshake included, to the first whole request; then from each answer
  // written to the next whole request.
  tls->read_by(c.accepted + settings.receive_timeout);

  for (;;) {
    auto frame = read_frame(*tls, kMaxRequestFrame);
    if (!frame.body) return;
    // Any JSON document, nested no deeper than the strict reader's limit; a
    // repeated key keeps its later member.
    StrictJsonOptions options;
    options.refuse_repeated_keys = false;
    auto parsed = parse_json_strict(*frame.body, options);
    if (!parsed) return;
    Json request = std::move(*parsed);
    uint64_t sequence = echoed_sequence(request);

    // The connection goes once the peer has heard that the pairing is over:
    // the refusal of a request sent after it ended, or its own disconnect. A
    // pairing that ends while a request is answered is told at the next one.
    const bool ended = paired.generation.load() != c.generation;
    auto result = handle_paired_message(*c.app, c.generation, request, c.peer_ip);
    Json answer = {{"sequence", sequence}};
    if (result) answer["value"] = std::move(*result);
    else answer["error"] = result.error();

    std::string text;
    try {
      text.reserve(128);
      text = answer.dump();
    } catch (const Json::exception&) {
      text.clear();  // not writable as JSON: nothing is sent
    }
    if (!write_frame(*tls, text, kMaxAnswerFrame)) {
      if (is_pairing_confirmation(answer)) undo_pairing(paired, c, sequence);
      return;
    }
    if (ended || is_disconnect_confirmation(answer)) return;
    tls->read_by(std::chrono::steady_clock::now() + settings.receive_timeout);
  }
}

}  // namespace kv3::paired
