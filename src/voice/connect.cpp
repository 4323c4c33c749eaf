#include "voice/connect.hpp"

#include <filesystem>
#include <system_error>

#include "auth_broker/state.hpp"
#include "kv3/base/crypto.hpp"
#include "kv3/base/uuid.hpp"
#include "platform/credential_store.hpp"
#include "voice/engine.hpp"
#include "voice/state.hpp"

namespace kv3::voice {
namespace {

// A media id: a UUID text in any form, not the nil UUID; its hyphenated form.
std::optional<std::string> media_id(const Json& media, const char* name) {
  auto value = member_or_null(media, name);
  if (!value.is_string()) return std::nullopt;
  auto id = parse_uuid_text(value.get_ref<const std::string&>());
  if (!id || is_nil_uuid(*id)) return std::nullopt;
  return format_hyphenated_id(*id);
}

// The vault key of the organisation and profile: the stored 32 bytes, or 32
// new ones stored first. A new key is made only while no vault exists yet (a
// vault without its key stays closed rather than being keyed anew).
std::optional<std::string> vault_key(platform::CredentialStore& store, const std::string& account,
                                     const std::filesystem::path& vault) {
  auto read = store.read(kVaultService, account, platform::SecretKind::Binary);
  if (!read.ok()) return std::nullopt;
  if (read.secret) {
    if (read.secret->size() != kVaultKeyBytes) return std::nullopt;
    return read.secret;
  }
  std::error_code ec;
  if (std::filesystem::symlink_status(vault, ec).type() != std::filesystem::file_type::not_found) return std::nullopt;
  std::string key;
  try {
    key = random_bytes(kVaultKeyBytes);
  } catch (...) {
    return std::nullopt;
  }
  if (key.size() != kVaultKeyBytes) return std::nullopt;
  if (store.write(kVaultService, account, key, platform::SecretKind::Binary, "KV-3 private radio vault key " + account))
    return std::nullopt;
  return key;
}

// A path as JSON text; a path that is not UTF-8 would reach the engine damaged.
std::optional<std::string> path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!platform::is_utf8(text)) return std::nullopt;
  return text;
}

Json participant(host::App& app, const Json& answer) {
  auto& st = app.state<State>();
  if (!member_or_null(answer, "participantAccess").is_string()) return nullptr;
  auto digest = participant_worker_digest(parse_manifest(st.config.manifest));
  if (!digest) return nullptr;
  auto media = member_or_null(answer, "media");
  auto org = media_id(media, "orgId");
  auto profile = media_id(media, "profileId");
  if (!org || !profile) return nullptr;
  auto store = app.state<auth_broker::BrokerState>().store;
  if (!store) return nullptr;
  const auto& roaming = app.paths().roaming_data;
  if (roaming.empty()) return nullptr;
  auto vault = roaming / "private-radio" / *org / *profile;
  auto key = vault_key(*store, *org + "/" + *profile, vault);
  if (!key) return nullptr;
  auto folder = voice_folder(app, st);
  if (folder.empty()) return nullptr;
  auto vault_text = path_text(vault);
  auto worker_text = path_text(folder / kParticipantWorkerFile);
  if (!vault_text || !worker_text) return nullptr;
  return Json{{"key", base64_encode(*key)}, {"sha256", *digest}, {"vault", *vault_text}, {"worker", *worker_text}};
}

}  // namespace

Json build_connect_request(host::App& app, const Json& ticket_answer, const std::optional<Json>& settings) {
  auto& st = app.state<State>();
  Json net_id;
  {
    auto net = st.private_net.lock();
    if (!net.poisoned() && *net) net_id = format_hyphenated_id(**net);
  }
  return Json{{"kind", "connect"},
              {"endpoint", member_or_null(ticket_answer, "origin")},
              {"ticket", member_or_null(ticket_answer, "ticket")},
              {"media", member_or_null(ticket_answer, "media")},
              {"netId", net_id},
              {"participant", participant(app, ticket_answer)},
              {"settings", settings ? *settings : Json()}};
}

Status check_connect_request_fits(host::App& app, const Json& ticket_answer, const std::optional<Json>& settings) {
  auto text = engine_request_text(build_connect_request(app, ticket_answer, settings), new_uuid());
  if (!text) return text.failure();
  return {};
}

}  // namespace kv3::voice
