// The session step: what the gaming PC does with one request of the second PC.
#include "lib/caller.hpp"
#include "paired/actions.hpp"
#include "paired/hosting.hpp"
#include "paired/state.hpp"
#include "paired/time.hpp"

namespace kv3::paired {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxProofBytes = 4000;
constexpr size_t kSecretBytes = 64;
constexpr auto kProofReuse = std::chrono::seconds(20);

const std::string kSessionInvalid = "Companion invitation or session is no longer valid. Pair again.";

// The pointer reaches into `request`, so it is valid only as long as that object. A missing key
// and a request that isn't an object both give null.
const Json* member(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& request, const char* key) {
  const Json* v = member(request, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// What the step copies from the record between its two looks at it.
struct Checked {
  std::string owner_slug, profile_id, rsi_handle, challenge;
  host::WindowPtr host_window;
  bool verify = true;
};

// The pair request must show the invitation's secret and later ones the session's, each exactly 64
// bytes, so an unset stored secret matches nothing. Pairing needs a hosting with no peer yet.
// Other operations need that peer's address, which an empty `peer_address` never equals, and a
// rising sequence: after 7, 8 or 12 passes but 7 does not. Both time limits are exclusive.
bool request_valid(const Hosting& h, bool pair, const std::string* secret, uint64_t sequence, uint64_t now,
                   const std::string& peer_ip) {
  const std::string& stored = pair ? h.sent_invitation.secret : h.session_secret;
  if (!secret || secret->size() != kSecretBytes || stored.size() != kSecretBytes || !secrets_equal(*secret, stored))
    return false;
  if (now >= h.hosting_deadline) return false;
  if (pair) return !h.peer_address && now < h.sent_invitation.expires;
  return h.peer_address == peer_ip && sequence > h.last_sequence;
}

}  // namespace

// A JSON integer may be stored as signed or unsigned depending on how it was built, so both forms
// are tried. -1 and 3.0 give none.
std::optional<uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// `operation_lock` is held to the end, so steps run one after another, actions included. The
// state's lock is taken twice, briefly, and is free while the window and the membership are
// checked.
Result<Json> handle_paired_message(host::App& app, uint64_t generation, const Json& request,
                                   const std::string& peer_ip) {
  auto& paired = app.state<State>();
  std::lock_guard operation(paired.operation_lock);
  // The pairing may have ended while this request waited for the operation lock.
  if (paired.generation.load() != generation) return fail("Pairing ended. Pair again.");

  const Json* sequence_value = member(request, "sequence");
  auto sequence = sequence_value ? non_negative_integer(*sequence_value) : std::nullopt;
  if (!sequence || *sequence == 0) return fail("Invalid companion sequence");
  const std::string* operation_name = text_member(request, "operation");
  if (!operation_name) return fail("Companion action required");
  const bool pair = *operation_name == "pair";
  const std::string* secret = text_member(request, "secret");
  const std::string* proof = text_member(request, "proof");
  if (!proof || proof->size() > kMaxProofBytes) return fail("Member proof required");

  auto clock = app.clock();
  Checked checked;
  {
    auto lock = paired.state.lock();
    if (lock.poisoned()) return fail("Companion unavailable");
    auto* h = std::get_if<Hosting>(&*lock);
    if (!h) return fail("Pairing ended.");
    if (!request_valid(*h, pair, secret, *sequence, unix_seconds(*clock), peer_ip)) return fail(kSessionInvalid);
    checked = {h->owner_slug, h->profile_id, h->rsi_handle, h->sent_invitation.challenge, h->host_window, true};
    // A reused proof doesn't renew `verified_at`: verified at second 100, the same proof skips the
    // check at 119 and is checked again at 120.
    checked.verify = !(secrets_equal(*proof, h->verified_proof) && clock->now() - h->verified_at < kProofReuse);
  }

  auto slug = lib::calling_workspace_slug(*checked.host_window);
  if (!slug) return slug.failure();

  if (checked.verify) {
    HostSettings settings = host_settings(app);
    auto answer = settings.membership(
        app, checked.owner_slug, Json{{"action", "verify"}, {"challenge", checked.challenge}, {"proof", *proof}});
    if (!answer) return answer.failure();
    auto same_text = [&](const char* key, const std::string& expected) {
      const std::string* v = text_member(*answer, key);
      return v && *v == expected;
    };
    // Only JSON true passes; 1 or "true" counts as a changed identity.
    const Json* verified = member(*answer, "verified");
    if (!same_text("profileId", checked.profile_id) || !same_text("handle", checked.rsi_handle) || !verified ||
        *verified != true)
      return fail("The member identity changed. Pair again.");
  }

  Json pair_answer;
  {
    auto lock = paired.state.lock();
    if (lock.poisoned()) return fail("Companion unavailable");
    auto* h = std::get_if<Hosting>(&*lock);
    // `end_workspace_pairing` takes only the state's lock, so it can end or replace the hosting
    // during the membership check.
    if (!h || paired.generation.load() != generation) return fail("Pairing ended.");
    uint64_t now = unix_seconds(*clock);
    // The membership check takes time: with expiry at 1000, a request admitted at 999 is refused
    // here at 1001.
    if (pair && now >= h->sent_invitation.expires)
      return fail("The invitation expired. Create a fresh one on the gaming PC.");
    // Recorded after the proof passed and before the action runs: a refused proof doesn't use up
    // its number, a failed action does.
    h->last_sequence = *sequence;
    h->last_activity = now;
    if (checked.verify) {
      h->verified_proof = *proof;
      h->verified_at = clock->now();
    }
    if (pair) {
      // Binding the address closes the invitation to further pair requests; the answer hands over
      // the secret that later requests must show.
      h->peer_address = peer_ip;
      pair_answer = Json{{"device", device_name()}, {"protocol", 1}, {"secret", h->session_secret}};
    }
  }

  if (pair) return pair_answer;
  if (*operation_name == "disconnect") {
    // Takes the state's lock itself, so it must come after the block above has released it.
    end_workspace_pairing(app, checked.owner_slug);
    return Json{{"disconnected", true}};
  }
  const Json* args = member(request, "args");
  return dispatch_paired_action(app, *operation_name, args ? *args : Json(nullptr), checked.host_window,
                                checked.profile_id, checked.rsi_handle);
}

}  // namespace kv3::paired
