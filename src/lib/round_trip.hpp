#pragma once
// The quit, restart and close round trip: before the program quits, restarts
// or lets a workspace window close, the pages concerned are asked and the
// program acts on their answer. At most one request is open at a time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "lib/command.hpp"
#include "lib/controls.hpp"  // kSoftwareUpdateOnly
#include "lib/host_state.hpp"

namespace kv3::lib {

inline constexpr std::string_view kAnotherRequestOpen = "Finish the open save or close request first.";
// How long the pages that hear the question have to answer; silence counts
// as a refusal.
inline constexpr std::chrono::seconds kAnswerWait{45};

inline constexpr std::string_view kRenderingRestartCancelledScript =
    "window.dispatchEvent(new Event('ulmix:rendering-restart-cancelled'));";
// The question put to a page, and the script that dispatches it on its window.
inline constexpr std::string_view kPrepareQuitEvent = "ulmix:desktop-prepare-quit";
std::string prepare_quit_script(const std::string& request_id);

// Opens a request and asks the windows concerned; gives the request id, or
// kAnotherRequestOpen when one is open already (nothing changes then).
Result<std::string> prepare_request(host::App& app, std::optional<std::string> target_label, bool quit,
                                    bool rendering_restart);
// A quit or a restart is being asked (an open request with no target window).
bool quit_or_restart_open(host::App& app);
// One answer of an asked window; ignored unless the open request has this id
// and still awaits this label.
void record_acknowledgement(host::App& app, const std::string& label, const std::string& request_id, bool allowed);
// Ends the open request with this id and carries out its outcome; any other id
// is ignored. Outcomes run on the main thread (posted there from elsewhere).
void settle_request(host::App& app, const std::string& request_id, bool allowed);

// Waiter threads still running; each ends once its request is settled or its
// wait is over (an app must outlive them).
int running_waiters();

// Whether a window's page is put the question: its page must be its
// workspace's own page or a mission-station page, and one from which its
// answer passes the caller check. Any other page accepts at once.
bool page_is_asked(std::string_view label, std::string_view slug, const std::string& address);

// Commands (synchronous).
Result<Reply> prepare_restart(host::App& app, const Call& call);      // no arguments
Result<Reply> cancel_restart(host::App& app, const Call& call);       // id
Result<Reply> acknowledge_restart(host::App& app, const Call& call);  // id, allowed

}  // namespace kv3::lib
