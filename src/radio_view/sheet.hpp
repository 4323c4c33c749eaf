#pragma once
// The Private Radio sheet window: a small window owned by the workspace window
// that opened it, showing the program's own Private Radio page.
#include <filesystem>
#include <optional>

#include "host/app.hpp"
#include "host/types.hpp"
#include "host/window.hpp"
#include "lib/command.hpp"

namespace kv3::radio_view {

using Json = nlohmann::json;

inline constexpr host::LogicalSize kSheetSize{580, 690};
inline constexpr host::LogicalSize kSheetMinSize{340, 360};

// Where the sheet goes: its inner size, and its position in logical pixels
// (none when the opener's monitor or geometry is unknown).
struct SheetPlacement {
  host::LogicalSize size = kSheetSize;
  std::optional<host::LogicalPosition> position;
};
// Centred on the opener's page area and kept on the opener's monitor.
SheetPlacement sheet_placement(const std::optional<host::Monitor>& monitor,
                               const std::optional<host::PhysicalPosition>& opener_inner_position,
                               const std::optional<host::PhysicalSize>& opener_inner_size);

// The sheet window `label`, owned by the window `opener`, with its web data in
// `data_folder`.
host::WindowSpec sheet_spec(host::App& app, const std::string& label, const std::string& opener,
                            const std::filesystem::path& data_folder, const SheetPlacement& placement);

// Asks the user, then opens the sheet of the calling window (or brings an open
// one into view). `slug` is the opener's workspace from the caller check.
Result<Json> open_private_radio_body(host::App& app, const lib::Call& call, const std::string& slug);
// The sheet closes itself.
Result<Json> close_private_radio_body(host::App& app, const lib::Call& call);

Result<lib::Reply> open_private_radio_command(host::App& app, const lib::Call& call);
Result<lib::Reply> close_private_radio_command(host::App& app, const lib::Call& call);

}  // namespace kv3::radio_view
