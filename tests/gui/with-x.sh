#!/usr/bin/env bash
# Runs one GUI test binary under a private Xvfb (and, with KV3_WM=openbox, a
# window manager), on a display number the X server picks itself.
set -u
fifo=$(mktemp -u); mkfifo "$fifo"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset 4>"$fifo" >/dev/null 2>&1 &
xpid=$!
read -r num < "$fifo"; rm -f "$fifo"
# The program needs none of these (it holds GTK to X11 itself and runs as root
# under Xvfb as it is): they only keep the runs quiet and light. Without an
# accessibility bus GTK would warn, and WebKit's compositing under Xvfb costs
# ~70 MB per web process for nothing a test looks at.
export DISPLAY=":$num" NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
wmpid=""
if [ "${KV3_WM:-}" = openbox ]; then
  openbox >/dev/null 2>&1 & wmpid=$!
  # Ready once it has claimed the screen (it sets the check window on the root).
  for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    kill -0 "$wmpid" 2>/dev/null || break
    sleep 0.1
  done
fi
"$@"; rc=$?
[ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null
exit $rc
