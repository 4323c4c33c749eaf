#pragma once
// The saved sign-in of a workspace in the credential store: its stored form,
// load, save, remove, the save step of a browser sign-in and load-then-remove.
// Every function here blocks on the store: run it on the blocking pool (the
// spawn_/load_ helpers do that and wait).
#include <optional>
#include <string>
#include <string_view>

#include "auth_broker/state.hpp"
#include "kv3/base/result.hpp"

namespace kv3::auth_broker {

// The credential-store service name: the application identifier + ".zadider".
inline constexpr std::string_view kSignInService = "space.qdrcorp.kv3.public.zadider";
// Longest stored form, in UTF-16 code units of its JSON text.
inline constexpr size_t kMaxStoredUnits = 1280;

inline constexpr std::string_view kUnlockStore = "Unlock your operating system’s credential store, then try again.";
inline constexpr std::string_view kInvalidSaved = "Saved sign-in is invalid";
inline constexpr std::string_view kNotSaved =
    "Your sign-in could not be saved in the operating system’s credential store.";
inline constexpr std::string_view kNotRemoved = "Saved sign-in could not be removed.";

// {"token":…,"target":…}, compact.
std::string stored_form(const Credential& credential);
// Reads a stored form (object in any key order with unknown keys skipped, or
// the two-element array); no check of token or target.
std::optional<Credential> read_stored_form(std::string_view text);
size_t utf16_units(std::string_view utf8);
// 64 characters of 0-9 and a-f.
bool is_session_token(std::string_view token);

using Loaded = std::optional<Credential>;  // nullopt: nothing saved

// `credential_store_op`: load and check the saved sign-in of `slug`.
Result<Loaded> credential_store_op(host::App& app, const std::string& slug);
// `credential_store_blocking`: save `credential`, or remove with nullopt.
Status credential_store_blocking(host::App& app, const std::string& slug, const std::optional<Credential>& credential);
// The save step of a browser sign-in: writes only while `request_id` is the
// workspace's open request (false otherwise), holding `open_requests`
// throughout and marking the request finishing first.
Result<bool> save_sign_in_for_request(host::App& app, const std::string& slug, const std::string& request_id,
                                      const std::string& token, const std::string& target);
// Load, then remove (sign-out): what the load found.
Result<Loaded> take_saved_sign_in(host::App& app, const std::string& slug);
// Removes the saved sign-in only while it still holds `token` (after the
// service rejected that token); an unreadable or different entry stays.
// Load, compare and remove happen in one hold of the store lock.
Status remove_saved_sign_in_if(host::App& app, const std::string& slug, const std::string& token);

// The same, each as one task on the blocking pool, awaited. A failed task is
// "Credential storage unavailable".
Result<Loaded> load_saved_sign_in(host::App& app, const std::string& slug);
Result<bool> spawn_save_sign_in(host::App& app, const std::string& slug, const std::string& request_id,
                                const std::string& token, const std::string& target);

}  // namespace kv3::auth_broker
