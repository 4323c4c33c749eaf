#pragma once
// Web-process side of who asks in a page's message boxes. The UI process's
// box (WebKitScriptDialog) does not say which frame opened it; the frame's
// document's origin is told to the UI process over the gate's socket before
// the box can open (see navigation_gate_protocol.hpp).
namespace host::webext {

// Wraps every frame's alert, confirm and prompt, and watches every frame's
// question whether it may be left, in the pages of this web process; tells
// the UI process who asks right before each box may open, and when that
// telling is over without a box (see box_askers.cpp).
void watch_box_askers();

}  // namespace host::webext
