/*
 * Answers the page's updater operations around one shared table that holds the current offer. A
 * check replaces that offer and gives it a new id, a download attaches a verified update to it,
 * and an install uses that update. Both later steps must name the current id, so the order is
 * check, download, install. The table is locked only for short reads and writes, never during
 * network work or installation.
 */
#include "updater/facility.hpp"

#include "config/context.hpp"
#include "config/product.hpp"
#include "config/window_labels.hpp"

namespace kv3::updater {
namespace {

constexpr const char* kNotOffered = "This update is no longer offered. Check for updates again.";

// Accepts whole numbers from zero up: 3 passes, while -1, 3.5 and "3" do not. The sign is tested
// first because converting -1 to uint64_t would wrap to a huge id.
std::optional<uint64_t> update_id(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("id");
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

Facility::Facility(Settings settings, std::shared_ptr<Http> http) : state_(std::move(settings), std::move(http)) {}

void Facility::handle(host::App& app, const std::string& operation, const Json& args, host::ResponderPtr reply) {
  if (operation == "check") {
    // The task keeps plain references to this facility and the app, so both must outlive it; the
    // reply is shared.
    app.tasks().spawn_blocking([this, &app, reply] { check_now(app, reply); });
  } else if (operation == "download" || operation == "install") {
    auto id = update_id(args);
    if (!id) return reply->reject(kNotOffered);
    if (operation == "download") {
      app.tasks().spawn_blocking([this, &app, id = *id, reply] { download_now(app, id, reply); });
    } else {
      install_now(*id, reply);
    }
  } else {
    reply->reject("The updater has no operation " + operation + ".");
  }
}

void Facility::check_now(host::App& /*app*/, const host::ResponderPtr& reply) {
  auto found = check(state_.settings, *state_.http);
  // A failed check leaves the table alone, so an earlier offer stays valid.
  if (!found) return reply->reject(found.error());
  if (!found->has_value()) {
    // With nothing on offer, ids handed out earlier stop working.
    state_.table.with([](State::Table& t) { t.current.reset(); });
    return reply->resolve(nullptr);
  }
  const Offer& offer = **found;
  uint64_t id = state_.table.with([&](State::Table& t) {
    // Ids are not reused. If one check hands out 4 and the next 5, a download of 4 is refused even
    // when both found the same version.
    t.current = State::Current{t.next_id++, offer, nullptr, false};
    return t.current->id;
  });
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["id"] = id;
  answer["version"] = offer.version;
  answer["currentVersion"] = offer.current_version;
  answer["date"] = offer.date ? nlohmann::ordered_json(*offer.date) : nlohmann::ordered_json(nullptr);
  answer["body"] = offer.notes ? nlohmann::ordered_json(*offer.notes) : nlohmann::ordered_json(nullptr);
  reply->resolve_ordered(answer);
}

void Facility::download_now(host::App& app, uint64_t id, const host::ResponderPtr& reply) {
  std::optional<Offer> offer;
  bool busy = false;
  state_.table.with([&](State::Table& t) {
    if (!t.current || t.current->id != id) return;
    if (t.current->downloading) {
      busy = true;
      return;
    }
    // Testing and setting the flag under one lock lets a single download run per offer. The offer
    // is copied out so that the lock is free during the transfer.
    t.current->downloading = true;
    offer = t.current->offer;
  });
  if (busy) return reply->reject("The update is downloading already.");
  if (!offer) return reply->reject(kNotOffered);

  auto progress = [&app, id](uint64_t received, std::optional<uint64_t> total) {
    Json payload = {{"id", id}, {"received", received}, {"total", total ? Json(*total) : Json(nullptr)}};
    (void)app.emit_to(std::string(config::kControlsLabel), std::string(kProgressEvent), payload);
  };
  auto result = download(state_.settings, *state_.http, *offer, progress);
  state_.table.with([&](State::Table& t) {
    if (!t.current || t.current->id != id) return;  // a newer check replaced it meanwhile
    t.current->downloading = false;
    // A failed download leaves an earlier verified update in place. After the move, result still
    // counts as a success, which the test below relies on.
    if (result) t.current->verified = std::make_shared<const VerifiedUpdate>(std::move(*result));
  });
  if (!result) return reply->reject(result.error());
  reply->resolve(nullptr);
}

void Facility::install_now(uint64_t id, const host::ResponderPtr& reply) {
  std::shared_ptr<const VerifiedUpdate> update;
  bool offered = state_.table.with([&](State::Table& t) {
    if (!t.current || t.current->id != id) return false;
    // Sharing ownership keeps the update alive during installation even if a check replaces the
    // table entry meanwhile.
    update = t.current->verified;
    return true;
  });
  if (!offered) return reply->reject(kNotOffered);
  if (!update) return reply->reject("Download the update before installing it.");
  auto installed = install(state_.settings, *update);
  if (!installed) return reply->reject(installed.error());
  reply->resolve(nullptr);
}

Settings release_settings() {
  Settings s;
  s.endpoint = config::updater_endpoint();
  s.public_key = std::string(config::updater_public_key());
  s.require_signed_version = true;
  s.target = "linux";
#if defined(__x86_64__)
  // The architecture is chosen at compile time and so describes the build.
  s.arch = "x86_64";
#elif defined(__aarch64__)
  s.arch = "aarch64";
#else
  s.arch = "unknown";
#endif
  s.current_version = std::string(config::kVersion);
  return s;
}

std::shared_ptr<host::Updater> release_updater() {
  return std::make_shared<Facility>(release_settings(), service_http());
}

}  // namespace kv3::updater
