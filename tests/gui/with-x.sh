#!/usr/bin/env bash
# Runs one GUI test binary under a private X server (and, with KV3_WM=openbox,
# a window manager), on a display number the X server picks itself, so that
# parallel runs never share one.
#
# With KV3_MONITORS=2 the server is Xorg with the dummy driver and two RandR
# monitors side by side: DUMMY0 (primary) at 0,0 1920x1080 and DUMMY1 at
# 1920,0 1280x1024. Xvfb cannot do this: GDK sees one monitor whatever its
# RandR or Xinerama set-up. Xorg needs root; it is kept off the consoles
# (-sharevts -novtswitch) and in this script's session (-keeptty).
#
# The test program makes its per-user folders in this script's own temporary
# folder ($KV3_GUI_HOMES), which goes when the program ends, also when it
# failed or crashed.
set -u
tmp=$(mktemp -d)
xpid="" wmpid=""
cleanup() {
  [ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
  [ -n "$xpid" ] && { kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null; }
  # A web process of the ended program may still be writing its cache there
  # for a moment.
  for _ in $(seq 50); do
    rm -rf "$tmp" 2>/dev/null
    [ -e "$tmp" ] || break
    sleep 0.1
  done
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() { echo "with-x.sh: $*" >&2; exit 1; }

start_two_monitor_xorg() {
  [ "$(id -u)" -eq 0 ] || fail "two monitors need Xorg with the dummy driver, which runs as root only"
  cat >"$tmp/xorg.conf" <<'EOF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2160
    Modes "1920x1080"
  EndSubSection
EndSection
EOF
  Xorg -displayfd 4 -config "$tmp/xorg.conf" -logfile "$tmp/xorg.log" -nolisten tcp -noreset \
       -sharevts -novtswitch -keeptty 4>"$tmp/displayfd" >/dev/null 2>&1 &
  xpid=$!
}

mkfifo "$tmp/displayfd"
if [ "${KV3_MONITORS:-1}" = 2 ]; then
  start_two_monitor_xorg
else
  Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset 4>"$tmp/displayfd" >/dev/null 2>&1 &
  xpid=$!
fi
read -r num < "$tmp/displayfd"
if [ -z "${num:-}" ]; then
  [ -f "$tmp/xorg.log" ] && grep -F '(EE)' "$tmp/xorg.log" >&2
  fail "the X server did not start"
fi

# The program needs none of these (it holds GTK to X11 itself and runs as root
# under Xvfb as it is): they only keep the runs quiet and light. Without an
# accessibility bus GTK would warn, and WebKit's compositing under Xvfb costs
# ~70 MB per web process for nothing a test looks at, except in the tests that
# look at what users see (KV3_RENDERING=default): they render as users get it.
export DISPLAY=":$num" NO_AT_BRIDGE=1
[ "${KV3_RENDERING:-}" = default ] || export WEBKIT_DISABLE_COMPOSITING_MODE=1
export KV3_GUI_HOMES="$tmp"

if [ "${KV3_MONITORS:-1}" = 2 ]; then
  xrandr --addmode DUMMY1 1280x1024 &&
    xrandr --output DUMMY1 --mode 1280x1024 --right-of DUMMY0 &&
    xrandr --output DUMMY0 --primary || fail "xrandr could not set up the second monitor"
  xrandr --listmonitors | grep -qx 'Monitors: 2' || fail "the X server shows no second monitor"
fi

if [ "${KV3_WM:-}" = openbox ]; then
  openbox >/dev/null 2>&1 & wmpid=$!
  # Ready once it has claimed the screen (it sets the check window on the root).
  for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    kill -0 "$wmpid" 2>/dev/null || break
    sleep 0.1
  done
fi
"$@"
