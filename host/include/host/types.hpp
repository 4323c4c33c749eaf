#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3/base/result.hpp"

namespace host {

using Json = nlohmann::json;
using kv3::Failure;
using kv3::Result;
using kv3::Status;

struct Rgba {
  uint8_t r = 255, g = 255, b = 255, a = 255;
  bool operator==(const Rgba&) const = default;
};
struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct PhysicalPosition {
  int x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  int width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// How far a window's page lies inside its outer frame on each side: the window
// manager's frame, and the menu bar on top (physical pixels).
struct Insets {
  int left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const Insets&) const = default;
};

struct Monitor {
  // Output name (X11 RandR), stable across runs; none when RandR gives none.
  std::optional<std::string> name;
  PhysicalPosition position;  // top-left, physical pixels
  PhysicalSize size;          // physical pixels
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// Where a call comes from, for the access check.
enum class CallOrigin { Local, Remote };

// Kinds of web-view process failure, numbered as pages see them.
enum class ProcessFailureKind : int {
  BrowserProcessExited = 0,
  RenderProcessExited = 1,
  RenderProcessUnresponsive = 2,
  FrameRenderProcessExited = 3,
  UtilityProcessExited = 4,
  SandboxHelperProcessExited = 5,
  GpuProcessExited = 6,
  PpapiPluginProcessExited = 7,
  PpapiBrokerProcessExited = 8,
  UnknownProcessExited = 9,
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,  // may be prevented with `prevent_close`
    Destroyed,
    Moved,           // position: physical pixels
    Resized,         // size: physical pixels
    Focused,         // focused: true/false
    ScaleFactorChanged,
    ThemeChanged,
    CompositingChanged,  // composited: whether the screen has a compositing manager now
  };
  Kind kind;
  std::string label;
  PhysicalPosition position{};
  PhysicalSize size{};
  bool focused = false;
  double scale = 1.0;
  bool composited = false;
  // Set by a CloseRequested handler to keep the window open.
  std::shared_ptr<bool> prevent_close = std::make_shared<bool>(false);
};

// A key with modifiers, for a global shortcut or a menu item: the modifiers
// as ShortcutModifier bits (each backend maps them to its own masks) and the
// key named as the accelerator parser names it.
struct Shortcut {
  uint32_t modifiers = 0;  // ShortcutModifier bits
  std::string key;         // e.g. "F9", "KeyM"
  bool operator==(const Shortcut&) const = default;
};
enum ShortcutModifier : uint32_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
enum class ShortcutState { Pressed, Released };

}  // namespace host
