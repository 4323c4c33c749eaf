// The keys that type a keysym in the layout in use, from the XKB key map and
// group of one connection. Changes arrive as events on that connection (a
// new keyboard description from setxkbmap, a changed map from xmodmap, a
// group switch), so that a user of it learns of them without asking the X
// server anything while nothing changes.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <utility>

#include "platform/x11_key_layout.hpp"

namespace kv3::platform {
namespace {

XkbDescPtr as_map(void* map) { return static_cast<XkbDescPtr>(map); }

// The group a key takes its symbols from while `group` is in use: a key with
// fewer groups brings it into its own range as its group info says (as the
// X server does when the key is pressed).
int group_of_key(XkbDescPtr xkb, int code, int group) {
  const int groups = XkbKeyNumGroups(xkb, code);
  if (groups == 0 || group < groups) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: {
      const int redirected = XkbOutOfRangeGroupNumber(info);
      return redirected < groups ? redirected : 0;
    }
    case XkbClampIntoRange: return groups - 1;
    default: return group % groups;
  }
}

}  // namespace

X11KeyLayout::X11KeyLayout(Display* display) : display_(display) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return;
  xkb_event_ = event;
  const unsigned long maps = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(display, XkbUseCoreKbd, maps, maps);
  // Of the keyboard's state, only a change of group.
  XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
}

X11KeyLayout::~X11KeyLayout() {
  if (map_) XkbFreeKeyboard(as_map(map_), 0, True);
}

bool X11KeyLayout::follow(const XEvent& event) {
  if (event.type == MappingNotify) {  // a server without XKB, or a client that changed the core map
    if (event.xmapping.request != MappingKeyboard) return false;
    XMappingEvent mapping = event.xmapping;
    XRefreshKeyboardMapping(&mapping);
    map_stale_ = true;
    return true;
  }
  if (xkb_event_ < 0 || event.type != xkb_event_) return false;
  const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
  switch (xkb.any.xkb_type) {
    case XkbNewKeyboardNotify:
    case XkbMapNotify: map_stale_ = true; return true;
    case XkbStateNotify:
      if (xkb.state.group == group_) return false;
      group_ = xkb.state.group;
      return true;
    default: return false;
  }
}

void X11KeyLayout::read_map() {
  if (map_) XkbFreeKeyboard(as_map(map_), 0, True);
  map_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  // A new map may hold fewer groups: the X server has brought the group in use into range.
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) group_ = state.group;
  map_stale_ = false;
}

std::vector<uint8_t> X11KeyLayout::keycodes_typing(unsigned long keysym) {
  if (xkb_event_ < 0) {  // the core map knows no groups
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    return code ? std::vector<uint8_t>{code} : std::vector<uint8_t>{};
  }
  if (map_stale_) read_map();
  const XkbDescPtr xkb = as_map(map_);
  if (!xkb || !xkb->map) return {};
  // (level, keycode) of each key that types it, in the group in use or in another.
  std::vector<std::pair<int, int>> in_use, elsewhere;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const int used = group_of_key(xkb, code, group_);
    for (int group = 0; group < XkbKeyNumGroups(xkb, code); ++group)
      for (int level = 0; level < XkbKeyGroupWidth(xkb, code, group); ++level)
        if (XkbKeySymEntry(xkb, code, level, group) == keysym)
          (group == used ? in_use : elsewhere).emplace_back(level, code);
  }
  auto& found = in_use.empty() ? elsewhere : in_use;
  std::sort(found.begin(), found.end());
  std::vector<uint8_t> codes;
  for (const auto& [level, code] : found)
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(static_cast<uint8_t>(code));
  return codes;
}

}  // namespace kv3::platform
