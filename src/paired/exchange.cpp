/*
 * Sends one numbered request over a session's TLS connection and waits for the answer that echoes
 * its number. The session lock is held from the connection check to the answer, so requests of one
 * session go out one at a time and in sequence. A connection is opened when the session has none
 * and reused afterwards. Failure while sending or reading drops it, while the sequence and secret
 * stay in the session for the next request.
 */
#include "paired/exchange.hpp"

#include <limits>

#include "kv3/base/json_strict.hpp"
#include "paired/hosting.hpp"

namespace kv3::paired {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kExceedsLimit = "Paired message exceeds its limit.";
constexpr std::string_view kInterrupted = "Paired connection interrupted.";
constexpr std::string_view kInvalidMessage = "Invalid paired message.";

// Reads and checks the answer to request `sequence`.
Result<Json> read_answer(TlsStream& tls, uint64_t sequence, std::string_view operation) {
  auto frame = read_frame(tls, kMaxAnswerFrame);
  if (!frame.body) {
    if (frame.error == FrameError::BadLength) return fail(std::string(kExceedsLimit));
    if (frame.error == FrameError::Closed) {
      if (operation == "pair")
        return fail("The gaming PC didn’t finish confirming the pairing. Check its connection and create a fresh "
                    "invitation.");
      return fail(std::string(kInterrupted));
    }
    return fail("Paired message interrupted.");
  }
  StrictJsonOptions options;
  options.refuse_repeated_keys = false;
  auto answer = parse_json_strict(*frame.body, options);
  if (!answer) return fail(std::string(kInvalidMessage));
  // An answer without a usable sequence is treated like one with the wrong number.
  auto echoed = answer->is_object() && answer->contains("sequence") ? non_negative_integer((*answer)["sequence"])
                                                                       : std::nullopt;
  if (!echoed || *echoed != sequence) return fail("Companion sequence mismatch. Pair again.");
  return answer;
}

}  // namespace

Result<Json> paired_exchange(const Invitation& invitation, const std::string& proof, std::string_view operation,
                             const Json& args, Guarded<PairedSession>& session, const std::atomic<bool>& alive,
                             const LinkSettings& settings) {
  // A "disconnect" must still go out after the pairing has ended, so it is exempt.
  auto ended = [&] { return !alive.load() && operation != "disconnect"; };
  if (ended()) return fail(std::string(kPairingEnded));
  auto s = session.lock();
  if (s.poisoned()) return fail("Companion busy");
  if (!s->connection) {
    auto address = settings.policy ? settings.policy(invitation.address) : private_lan_policy(invitation.address);
    if (!address) return address.failure();
    auto connection = connect_gaming_pc(*address, invitation.certificate, settings.timeouts);
    if (!connection) return connection.failure();
    s->connection = std::move(*connection);
  }
  // Checked again because waiting for the lock or connecting can take seconds, in which the
  // pairing may have ended.
  if (ended()) return fail(std::string(kPairingEnded));
  // Stops before the counter could wrap to 0, the number the gaming PC echoes for a request
  // without a readable sequence.
  if (s->sequence == std::numeric_limits<uint64_t>::max()) return fail("Pair again to reset the companion sequence");
  // The number is spent even if the request fails: after a failed 7, the next request is 8.
  uint64_t sequence = ++s->sequence;

  Json request = {{"sequence", sequence}, {"operation", operation}, {"args", args}, {"secret", s->secret},
                  {"proof", proof}};
  Result<Json> answer = [&]() -> Result<Json> {
    std::string text;
    try {
      // dump throws on text that is not valid UTF-8.
      text = request.dump();
    } catch (const Json::exception&) {
      return fail(std::string(kInvalidMessage));
    }
    if (text.empty() || text.size() > kMaxRequestFrame) return fail(std::string(kExceedsLimit));
    auto& tls = *s->connection->tls;
    if (!write_frame(tls, text, kMaxRequestFrame))
      return fail("Paired connection interrupted. A requested change may have completed; refresh before retrying.");
    tls.read_by(std::chrono::steady_clock::now() + settings.timeouts.receive);  // the whole answer
    return read_answer(tls, sequence, operation);
  }();
  // A late answer could still arrive on the old connection and be taken for the next request's.
  if (!answer) s->connection.reset();  // the next request connects again
  return answer;
}

}  // namespace kv3::paired
