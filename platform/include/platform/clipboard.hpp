#pragma once
// The system clipboard as the game companion sees it: a change counter, the
// owner check and the text. The Linux implementation watches the X11
// CLIPBOARD selection.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kv3::platform {

struct ClipboardText {
  // False when the clipboard could not be read at all this time (worth trying
  // again); true when it answered, with or without a text.
  bool opened = false;
  std::optional<std::string> text;  // UTF-8 as the owner gave it
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Rises with every change of the clipboard's owner or content; 0 when the
  // clipboard cannot be watched.
  virtual uint32_t sequence_number() = 0;
  // Whether the game owns the clipboard now.
  virtual bool owner_is_game() = 0;
  // The clipboard's text, refused (opened, no text) when it is longer than
  // max_bytes.
  virtual ClipboardText read_text(size_t max_bytes) = 0;
};

// The X11 CLIPBOARD selection on $DISPLAY (or `display_name`). It connects on
// first use; without an X server it answers sequence number 0.
std::shared_ptr<Clipboard> x11_clipboard(std::string display_name = {});

// The owner rule on Linux. The game runs under Wine or Proton, where the
// clipboard belongs to a window of Wine's own desktop process. The owner
// process is accepted when it is a Wine process (its program name or process
// name ends in ".exe") whose Wine prefix (WINEPREFIX of its environment, else
// $HOME/.wine) is the same directory as the prefix of a running process named
// "StarCitizen.exe" (any letter case). `proc` is the process file system.
bool wine_prefix_runs_game(int owner_pid, const std::filesystem::path& proc = "/proc");

}  // namespace kv3::platform
