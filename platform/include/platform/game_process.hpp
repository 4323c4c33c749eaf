#pragma once
// Which process is the game, and which process drew an X window. Used by the
// clipboard's owner rule and by the screen reader's "game in front" rule.
#include <filesystem>

struct _XDisplay;  // Xlib's Display

namespace kv3::platform {

// Whether the process itself is the game: a process of this user whose process
// name, or the last part of its first argument, is "StarCitizen.exe" in any
// letter case (the names Wine gives the game's process). A launcher or dialog
// in the game's Wine prefix is not the game. `proc` is the process file system.
bool process_is_game(int pid, const std::filesystem::path& proc = "/proc");

// The process id of the X client that created `window`, asked of the X server
// through the XRes extension (1.2 or later); -1 when the server cannot tell.
int x11_client_pid(_XDisplay* display, unsigned long window);

}  // namespace kv3::platform
