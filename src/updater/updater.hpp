#pragma once
// The program's self-update: ask the update endpoint whether a newer release
// exists, download it, verify its minisign signature with the configured key
// and the version it was signed for, and only then install it.
//
// The endpoint (GET, https) answers 204 when there is nothing newer, or 200
// with a JSON object:
//   {"version":"1.0.1",                 semantic version of the release
//    "url":"https://…/kv3_1.0.1.deb",   the file itself (https; no redirect is followed)
//    "signature":"untrusted comment: …\n…\ntrusted comment: …\n…\n",
//                                       the minisign signature file, as text
//    "notes":"…", "pubDate":"…"}        optional texts
// The signed version travels in the signature's trusted comment as one of its
// tab-separated fields: "timestamp:1700000000\tfile:kv3_1.0.1.deb\tversion:1.0.1"
// (minisign -S -t "…"). The trusted comment is covered by the signature, so
// the endpoint cannot change it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kv3/base/guarded.hpp"
#include "kv3/base/result.hpp"
#include "updater/http.hpp"

namespace kv3::updater {

struct Settings {
  // Address with the placeholders {{target}}, {{arch}} and {{current_version}}.
  std::string endpoint;
  std::string public_key;  // standard base64 of the minisign public-key file
  bool require_signed_version = true;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;
  uint64_t max_download_bytes = 512ull << 20;
};

// An update the endpoint offers: newer than the running version.
struct Offer {
  std::string version;
  std::string current_version;
  std::string url;
  std::string signature;  // the signature file
  std::optional<std::string> notes;
  std::optional<std::string> date;
};

// A downloaded file whose signature and signed version were verified.
struct VerifiedUpdate {
  Offer offer;
  std::string bytes;
};

using Progress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

// The endpoint address for these settings, placeholders filled in.
Result<std::string> endpoint_url(const Settings& settings);

// nullopt: nothing newer.
Result<std::optional<Offer>> check(const Settings& settings, Http& http);

// Downloads the offered file and verifies it; nothing is kept on failure.
Result<VerifiedUpdate> download(const Settings& settings, Http& http, const Offer& offer, const Progress& progress);

// The two refusals of the signed-version rule.
std::string unsigned_version_message();
std::string version_mismatch_message(const std::string& signed_version, const std::string& announced);

// Runs the installer of a verified update. The Linux package has no installer
// step of its own (it is updated from the download page): this refuses.
Status install(const Settings& settings, const VerifiedUpdate& update);

// The updater facility of the host: the settings, the transport, and the one
// update offered by the last check (with its verified download, once made).
struct State {
  State(Settings s, std::shared_ptr<Http> h) : settings(std::move(s)), http(std::move(h)) {}
  struct Current {
    uint64_t id = 0;
    Offer offer;
    std::shared_ptr<const VerifiedUpdate> verified;
    bool downloading = false;
  };
  struct Table {
    uint64_t next_id = 1;
    std::optional<Current> current;
  };
  const Settings settings;
  const std::shared_ptr<Http> http;
  Guarded<Table> table;
};

}  // namespace kv3::updater
