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
# The script's own background processes go by their job numbers, never by
# process id: bash reaps a child as soon as it ends, and its id may pass to
# another process, which `kill ID` would then hit; `kill %JOB` signals the
# job's process only while it runs (measured with strace: no kill call for a
# job that has ended).
xjob="" wmjob="" probejob=""
# The job number of the background job whose process is $1.
job_of() { jobs -l | sed -n "s/^\[\([0-9]*\)\][-+ ]* $1 .*/\1/p"; }
# Whether job $1 still runs.
job_runs() { [ -n "$(jobs -r "%$1" 2>/dev/null)" ]; }
cleanup() {
  [ -n "$probejob" ] && { kill "%$probejob"; wait "%$probejob"; } 2>/dev/null
  # A test that ended while it held openbox stopped leaves it stopped, and a
  # stopped process acts on SIGTERM only once it is continued.
  [ -n "$wmjob" ] && { kill "%$wmjob"; kill -CONT "%$wmjob"; } 2>/dev/null
  [ -n "$xjob" ] && { kill "%$xjob"; wait "%$xjob"; } 2>/dev/null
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
  xjob=$(job_of $!)
}

# Starts openbox and returns once it manages new windows (within a minute, or
# fails). Openbox claims the screen (_NET_SUPPORTING_WM_CHECK) early
# in its start-up; a window mapped between then and its main loop can stay
# unmapped for good. _NET_WORKAREA comes at the end of the start-up; a probe
# window that openbox then maps and frames shows that it manages windows. A
# probe it has not framed within 10 s is replaced by a new one.
start_openbox() {
  openbox >/dev/null 2>&1 &
  wmjob=$(job_of $!)
  local deadline=$((SECONDS + 60)) probe="" info=""
  # Fails once openbox has ended or the minute is over, saying what it did not do.
  still_waiting_to() {
    job_runs "$wmjob" || fail "openbox ended before it could $1"
    [ "$SECONDS" -lt "$deadline" ] || fail "openbox did not $1 within 60 s"
  }
  until xprop -root _NET_WORKAREA 2>/dev/null | grep -q =; do
    still_waiting_to "finish its start-up (no _NET_WORKAREA on the root window)"
    sleep 0.1
  done
  until [ -n "$probe" ]; do
    xmessage -name kv3-wm-probe -title kv3-wm-probe probe >/dev/null 2>&1 &
    probejob=$(job_of $!)
    local replace_at=$((SECONDS + 10))
    while [ -z "$probe" ] && [ "$SECONDS" -lt "$replace_at" ]; do
      still_waiting_to "map and frame a new window"
      info=$(xwininfo -tree -stats -name kv3-wm-probe 2>/dev/null)
      if grep -q "Map State: IsViewable" <<<"$info" && ! grep -q "Parent window id: .*(the root window)" <<<"$info"; then
        probe=$(sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p' <<<"$info")
      else
        sleep 0.1
      fi
    done
    { kill "%$probejob"; wait "%$probejob"; } 2>/dev/null
    probejob=""
  done
  # The test starts once openbox has let go of the probe.
  while xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -qw "$probe"; do
    still_waiting_to "let go of its probe window"
    sleep 0.1
  done
}

mkfifo "$tmp/displayfd"
if [ "${KV3_MONITORS:-1}" = 2 ]; then
  start_two_monitor_xorg
else
  Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset 4>"$tmp/displayfd" >/dev/null 2>&1 &
  xjob=$(job_of $!)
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
  start_openbox
fi
"$@"
