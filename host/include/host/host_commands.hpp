#pragma once
// The host's own commands that pages call through `invoke`, named
// "<group>.<operation>" (the program's commands are snake_case words without
// a dot). Every call, these included, passes the access check first; the host
// answers those it offers and refuses the rest with
// "<name> is not available in this build".
#include <string_view>

namespace host::commands {

inline constexpr std::string_view kAppVersion = "app.version";
inline constexpr std::string_view kAppName = "app.name";
inline constexpr std::string_view kAppIdentifier = "app.identifier";
inline constexpr std::string_view kEventListen = "event.listen";      // {event} -> listener id
inline constexpr std::string_view kEventUnlisten = "event.unlisten";  // {event, id}
inline constexpr std::string_view kWindowTitle = "window.title";
inline constexpr std::string_view kWindowIsVisible = "window.is_visible";
inline constexpr std::string_view kWindowInnerSize = "window.inner_size";
inline constexpr std::string_view kUpdaterCheck = "updater.check";
inline constexpr std::string_view kUpdaterDownload = "updater.download";
inline constexpr std::string_view kUpdaterInstall = "updater.install";
inline constexpr std::string_view kProcessRestart = "process.restart";

inline bool is_host_command(std::string_view name) { return name.find('.') != std::string_view::npos; }

}  // namespace host::commands
