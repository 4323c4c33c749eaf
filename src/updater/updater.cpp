/*
 * Turns the updater settings into one https query, judges the answer against the installed
 * version, then fetches and verifies the package. The caller drives the order: check yields an
 * Offer, and download takes an Offer and gives back the bytes with it. Nothing is remembered here
 * between calls; what a step learns travels in its result. Bytes leave download only once the
 * signature, and where required the signed version, has been accepted.
 */
#include "updater/updater.hpp"

#include "kv3/base/json_strict.hpp"
#include "kv3/base/url.hpp"
#include "updater/minisign.hpp"
#include "kv3/base/semver.hpp"

namespace kv3::updater {
namespace {

// Bounds the answer to 65536 bytes; the whole signature file travels inside it as text.
constexpr uint64_t kMaxEndpointAnswer = 64 * 1024;
constexpr auto kCheckDeadline = std::chrono::seconds(20);
// Long enough for a large package on a slow line; a stalled transfer still ends.
constexpr auto kDownloadDeadline = std::chrono::minutes(30);

const char* const kUnreachable = "The update service could not be reached.";
const char* const kBadAnswer = "The update service sent an answer this version cannot read.";

// The search goes on behind the inserted text, so a value that contains the pattern is not
// replaced again and the loop ends. The pattern must not be empty: an empty one matches at each
// position and the loop would not finish.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Placeholder values go into one path segment each.
std::string path_segment(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because the two table lookups need indexes from 0 to 15; a negative char shifted
  // right would index before the table. For example "/" is 0x2F and becomes "%2F".
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '+';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool is_https(std::string_view address) {
  auto url = parse_url(address);
  return url && url->scheme == "https" && url->host && !url->host->empty();
}

// A missing or null member is a valid absence; another type clears `ok`. The flag is only ever
// cleared here, so one flag can collect the outcome of several calls.
std::optional<std::string> optional_text(const Json& object, const char* key, bool& ok) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

Result<std::string> endpoint_url(const Settings& settings) {
  std::string url = settings.endpoint;
  // Values are encoded before they go in, so braces inside one become %7B and %7D and cannot form
  // a placeholder for the next replacement.
  url = replace_all(url, "{{target}}", path_segment(settings.target));
  url = replace_all(url, "{{arch}}", path_segment(settings.arch));
  url = replace_all(url, "{{current_version}}", path_segment(settings.current_version));
  if (!is_https(url)) return fail("The update endpoint is not an https address.");
  return url;
}

Result<std::optional<Offer>> check(const Settings& settings, Http& http) {
  // Parsed before the request, since no answer could be judged without a comparable installed
  // version.
  auto current = parse_semver(settings.current_version);
  if (!current) return fail("The installed version cannot be compared.");
  auto url = endpoint_url(settings);
  if (!url) return url.failure();
  HttpGet request;
  request.url = *url;
  request.max_bytes = kMaxEndpointAnswer;
  request.deadline = kCheckDeadline;
  auto reply = http.get(request);
  if (!reply) return fail(kUnreachable);
  // Success with an empty optional, which callers must tell apart from a failure.
  if (reply->status == 204) return std::optional<Offer>();
  if (reply->status != 200) return fail(std::string(kUnreachable) + " (HTTP " + std::to_string(reply->status) + ")");

  auto json = parse_json_strict(reply->body);
  if (!json || !json->is_object()) return fail(kBadAnswer);
  const Json& o = *json;
  // Gives a pointer into the parsed answer, valid while `json` lives; null stands for both a
  // missing member and one that is not a string.
  auto text = [&](const char* key) -> const Json* {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &*it : nullptr;
  };
  const Json* version = text("version");
  const Json* address = text("url");
  const Json* signature = text("signature");
  if (!version || !address || !signature) return fail(kBadAnswer);
  Offer offer;
  offer.version = version->get<std::string>();
  offer.current_version = settings.current_version;
  offer.url = address->get<std::string>();
  offer.signature = signature->get<std::string>();
  bool ok = true;
  offer.notes = optional_text(o, "notes", ok);
  offer.date = optional_text(o, "pubDate", ok);
  auto announced = parse_semver(offer.version);
  if (!ok || !announced || !is_https(offer.url)) return fail(kBadAnswer);
  // With 1.0.1 installed, an announced 1.0.1 or 1.0.0 ends here as nothing newer, and 1.0.2 goes
  // on as an offer.
  if (compare_precedence(*announced, *current) <= 0) return std::optional<Offer>();
  return std::optional<Offer>(std::move(offer));
}

std::string unsigned_version_message() {
  return "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";
}

std::string version_mismatch_message(const std::string& signed_version, const std::string& announced) {
  return "The update was signed for version " + signed_version + " but the update endpoint announced version " +
         announced + ". The endpoint response may have been tampered with to force installing a different release.";
}

Result<VerifiedUpdate> download(const Settings& settings, Http& http, const Offer& offer, const Progress& progress) {
  // Key and signature are parsed first, so an unusable one fails before anything is transferred.
  auto key = parse_public_key(settings.public_key);
  if (!key) return key.failure();
  auto signature = parse_signature(offer.signature);
  if (!signature) return signature.failure();
  if (!is_https(offer.url)) return fail(kBadAnswer);

  Verifier verifier(*key, std::move(*signature));
  VerifiedUpdate update{offer, {}};
  uint64_t received = 0;
  HttpGet request;
  request.url = offer.url;
  request.max_bytes = settings.max_download_bytes;
  request.deadline = kDownloadDeadline;
  // Runs while get is working and refers to locals of this function. The verifier and the kept
  // bytes must receive the same pieces in the same order, or the verdict would not be about the
  // returned bytes. Progress gets the running sum: pieces of 1000 and 500 bytes report 1000, then
  // 1500.
  request.on_data = [&](std::string_view piece, std::optional<uint64_t> total) {
    verifier.update(piece);
    update.bytes.append(piece);
    received += piece.size();
    if (progress) progress(received, total);
  };
  auto reply = http.get(request);
  if (!reply) return fail("The update could not be downloaded. " + reply.error());
  if (reply->status != 200)
    return fail("The update could not be downloaded (HTTP " + std::to_string(reply->status) + ").");

  // The signed version is read from the result of finish, so the signature has to be accepted
  // before its comment counts.
  auto trusted = verifier.finish();
  if (!trusted) return trusted.failure();
  if (settings.require_signed_version) {
    std::string signed_for = signed_version(*trusted);
    if (signed_for.empty()) return fail(unsigned_version_message());
    // Compared as text, not by precedence: "1.0.1" and "v1.0.1" differ.
    if (signed_for != offer.version) return fail(version_mismatch_message(signed_for, offer.version));
  }
  return update;
}

Status install(const Settings& /*settings*/, const VerifiedUpdate& /*update*/) {
  // The Windows build runs the release's installer in its passive mode here.
  return fail("The Linux package is updated from the download page. Nothing was installed.");
}

}  // namespace kv3::updater
