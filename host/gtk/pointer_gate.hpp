#pragma once
// Keeps the first click during a pending navigation from waiting behind the
// pointer's moves, and lets drags through as a plain view does.
//
// From the start of a top-level navigation until it commits, WebKit freezes
// the shown page's painting (the web process's layer tree). The web process
// answers a move made with no button held (a hover) only after its next
// painting: the view sends no further move until that answer, and queues
// every later event (the moves merged into one) behind it. A press sends a
// "flush" that answers only the move the web process already holds, so the
// next queued move goes out and waits again, with the press behind it: the
// press (and its release) reach the page only with a later press or once the
// navigation ends. One move before the press passes; two or more (a hand's
// path, the pointer leaving and coming back) hold the click. A move or
// crossing with button 1, 2 or 3 held (a drag) is answered at once. A hover
// move sent just before the navigation began, still unanswered when the
// painting froze, holds everything after it until the navigation ends: no
// gate here can call it back.
//
// So while a navigation is pending the view is handed no hover move or
// crossing: the last one is only noted. Drags, presses and releases pass at
// once, and each tells the page where the pointer is, so a hover noted
// before one of them is forgotten. Once the navigation commits, fails or
// ends, a hover still noted tells the page where the pointer went, so that
// no hover is left behind: a leave is handed over as a leave, placed outside
// the view (WebKit takes a leave inside it, as when a window comes over the
// pointer, for a move to that place); after a move or an entry, the view is
// handed a move to where the pointer is then, with the buttons held then,
// only while the X server has the pointer over the view's own window (not
// over a popup or another program's window, nor with the window minimised).
#include <webkit2/webkit2.h>

namespace host::gtk {

void pointer_gate_attach(WebKitWebView* view);

}  // namespace host::gtk
