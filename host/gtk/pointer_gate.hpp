#pragma once
// Keeps the first click during a pending navigation from waiting behind the
// pointer's moves.
//
// From the start of a top-level navigation until it commits, WebKit freezes
// the shown page's painting (the web process's layer tree), and the web
// process answers a pointer move only after its next painting: the view
// sends no further move until that answer, and queues every later event
// (the moves merged into one) behind it. A press sends a "flush" that answers
// only the move the web process already holds, so the next queued move goes
// out and waits again, with the press behind it: the press (and its release)
// reach the page only with a later press or once the navigation ends. One
// move before the press passes; two or more (a hand's path, the pointer
// leaving and coming back) hold the click.
//
// So while a navigation is pending the view is handed no move and no
// crossing: the last one is kept and handed over once the navigation
// commits, fails or ends, so the page learns where the pointer went (no
// hover is left behind). Presses and releases pass at once, and the press
// tells the page where it was made.
#include <webkit2/webkit2.h>

namespace host::gtk {

void pointer_gate_attach(WebKitWebView* view);

}  // namespace host::gtk
