// Owns the X11 CLIPBOARD selection for tests and hands out its text as UTF-8.
//   clipboard_owner own TEXT   owns the clipboard; each stdin line "copy TEXT"
//                              takes it again with a new text; EOF ends it
//   clipboard_owner wait       does nothing until stdin closes (a stand-in
//                              process, named by its argv[0])
// Prints "ready" once it owns the clipboard (or is waiting).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The flush matters because stdout is buffered when it is a pipe, and a test waiting for "ready"
// would not see it. Input is discarded; end of file or a read error ends the wait.
int wait_for_eof() {
  std::puts("ready");
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

// Serves one paste: the data is written to a property on the requestor's window first, then the
// notify event tells it to look there. The reply repeats the request's selection, target and time
// so the requestor can match it.
void answer(Display* dpy, const XSelectionRequestEvent& req, const std::string& text, Atom utf8, Atom targets) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // Older clients may name no property; by X convention the target atom then serves as the
  // property name.
  reply.property = req.property == None ? req.target : req.property;
  if (req.target == utf8) {
    XChangeProperty(dpy, req.requestor, reply.property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  } else if (req.target == targets) {
    // Format 32 expects an array of C longs, which is what Atom is, so the list can be passed
    // directly.
    Atom list[] = {targets, utf8};
    XChangeProperty(dpy, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list), 2);
  } else {
    // A property of None tells the requestor that the conversion was refused.
    reply.property = None;
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "wait") == 0) return wait_for_eof();
  if (argc < 3 || std::strcmp(argv[1], "own") != 0) {
    std::fprintf(stderr, "usage: clipboard_owner own TEXT | wait\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom targets = XInternAtom(dpy, "TARGETS", False);
  // Never mapped; it exists only to own the selection.
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  std::string text = argv[2];
  XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
  // Waits for the server to process the ownership change, so that "ready" is not printed too
  // early.
  XSync(dpy, False);
  std::puts("ready");
  std::fflush(stdout);

  std::string input;
  while (true) {
    // Drains Xlib's own queue before polling. Events already read from the socket, for instance
    // during XSync, would not wake poll.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionRequest) answer(dpy, ev.xselectionrequest, text, utf8, targets);
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Tests for any event, not just POLLIN, so a closed pipe also reaches read and ends the loop.
    if (fds[1].revents) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may hold several lines or part of one. From "copy a", a newline and "co", the
      // text becomes "a" and "co" waits for more input.
      while ((nl = input.find('\n')) != std::string::npos) {
        std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (line.rfind("copy ", 0) == 0) {
          text = line.substr(5);
          XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
          XSync(dpy, False);
          std::puts("copied");
          std::fflush(stdout);
        }
      }
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
