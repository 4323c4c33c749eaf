#pragma once
// Xlib defines `Status` as a macro, which would rename the host's own type:
// X11 headers come in through this file, before any host header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status
