// The process behind an X window, from the X server's own client records.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "platform/game_process.hpp"

namespace kv3::platform {

int x11_client_pid(Display* display, unsigned long window) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The order matters: the version may be asked only once the extension is known to exist. Version
  // 1.1 is turned away, 1.2 and 2.0 pass.
  if (!XResQueryExtension(display, &event_base, &error_base) || !XResQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 2) || major < 1)
    return -1;
  // Any resource of a client identifies it here, so the window's own id is enough.
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return -1;
  int pid = -1;
  for (long i = 0; i < count; ++i)
    if (ids[i].spec.mask & XRES_CLIENT_ID_PID_MASK) pid = XResGetClientPid(&ids[i]);
  // The pid has been copied out, so the records can go.
  XResClientIdsDestroy(count, ids);
  return pid > 0 ? pid : -1;
}

}  // namespace kv3::platform
