#!/usr/bin/env bash
# wine-session.sh ensure|stop BUILD_DIR
# One Wine session per build tree: an Xvfb display, a prefix created once and reused, a wineserver kept
# alive for the whole run, Wine's own daemons started up front, and one hidden-window program that keeps
# them running. Without these a process start takes seconds, and daemons started inside a test inherit
# its output pipe so that ctest waits for them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?usage: wine-session.sh ensure|stop BUILD_DIR}
. "$here/wine-env.sh" "${2:?usage: wine-session.sh ensure|stop BUILD_DIR}"
mkdir -p "$wine_dir" "$HOME"

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# A process that ended but is not yet reaped runs no more.
running() { [ -d "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Pid files are replaced whole, so a look without the lock never reads half of one.
record() { echo "$2" >"$1.new" && mv -f "$1.new" "$1"; }

# The folder a wineserver of this prefix works in, named after the prefix's device and inode.
server_dir() { printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")"; }

is_server() {
  case "$(cat "/proc/$1/comm" 2>/dev/null)" in wineserver*) ;; *) return 1 ;; esac
  [[ "$(readlink "/proc/$1/cwd" 2>/dev/null)" == */"$2" ]]
}

# The wineserver that serves this prefix, whoever started it (Wine starts one by itself when none runs).
# A running server holds a lock in its folder for its whole life, so only lock holders are looked at.
server_pid() {
  [ -d "$WINEPREFIX" ] || return 1
  local id p
  id=$(server_dir)
  if [ -s "$wine_dir/wineserver.pid" ] && is_server "$(cat "$wine_dir/wineserver.pid")" "$id"; then
    cat "$wine_dir/wineserver.pid"; return 0
  fi
  for p in $(awk '$2 == "POSIX" { print $5 }' /proc/locks | sort -u); do
    is_server "$p" "$id" && { echo "$p"; return 0; }
  done
  return 1
}

# The display answers a client through its socket file, the only way in from a network namespace of
# its own (elsewhere a client falls back on the abstract socket), and it is the session's Xvfb that
# answers: an Xvfb started in another network namespace takes the same number and replaces the file.
# Any answer counts, a refusal too (a display at its limit of clients is busy, not gone).
display_answers() {
  local n
  n=$(cat "$wine_dir/display" 2>/dev/null) && [ -n "$n" ] && [ -S "/tmp/.X11-unix/X$n" ] || return 1
  perl -MSocket -e '
    $SIG{ALRM} = sub { exit 1 }; alarm 20;
    socket(S, PF_UNIX, SOCK_STREAM, 0) or exit 1;
    connect(S, pack_sockaddr_un($ARGV[0])) or exit 1;
    my $cred = getsockopt(S, SOL_SOCKET, SO_PEERCRED) or exit 1;
    unpack("i", $cred) == $ARGV[1] or exit 1;
    syswrite(S, pack("a x v4 x2", "l", 11, 0, 0, 0)) == 12 or exit 1;
    sysread(S, my $r, 1) == 1 or exit 1;' "/tmp/.X11-unix/X$n" "$(cat "$wine_dir/xvfb.pid")" 2>/dev/null
}

xvfb_alive() { alive "$wine_dir/xvfb.pid" && [ "$(cat "/proc/$(cat "$wine_dir/xvfb.pid")/comm" 2>/dev/null)" = Xvfb ]; }

keepalive_alive() {
  alive "$wine_dir/keepalive.pid" && tr '\0' ' ' <"/proc/$(cat "$wine_dir/keepalive.pid")/cmdline" 2>/dev/null | grep -q wine_keepalive
}

# Everything the session started still runs, found by the pids it recorded, and the display answers.
live() {
  xvfb_alive && display_answers && [ -d "$WINEPREFIX" ] && [ -s "$wine_dir/wineserver.pid" ] \
    && is_server "$(cat "$wine_dir/wineserver.pid")" "$(server_dir)" \
    && { [ ! -f "$wine_build/bin/wine_keepalive.exe" ] || keepalive_alive; }
}

netns_lives() {
  local p
  for p in /proc/[0-9]*/ns/net; do [ "$(readlink "$p" 2>/dev/null)" = "$1" ] && return 0; done
  return 1
}

# Starts a daemon fully detached: no inherited pipes, no lock descriptor, its own session.
detach() { setsid "$@" </dev/null >/dev/null 2>&1 9>&- & }

# The session's Wine programs live on its display: when it is gone or does not answer, they are ended
# with the Xvfb that no longer serves, and the session starts anew.
end_session() {
  if xvfb_alive; then
    local x
    x=$(cat "$wine_dir/xvfb.pid")
    kill "$x" 2>/dev/null || true
    for _ in $(seq 200); do running "$x" || break; sleep 0.1; done
  fi
  "$WINESERVER" -k 2>/dev/null || true
  rm -f "$wine_dir/xvfb.pid" "$wine_dir/display" "$wine_dir/wineserver.pid" "$wine_dir/keepalive.pid"
}

start_display() {
  xvfb_alive && display_answers && return 0
  # A server that runs before the session had a display serves no program of it: it is kept.
  if [ -e "$wine_dir/xvfb.pid" ] || [ -e "$wine_dir/display" ]; then end_session; fi
  setsid Xvfb -displayfd 8 -screen 0 1280x1024x24 -nolisten tcp 8>"$wine_dir/display" </dev/null >"$wine_dir/xvfb.log" 2>&1 9>&- &
  record "$wine_dir/xvfb.pid" $!
  for _ in $(seq 100); do [ -s "$wine_dir/display" ] && break; sleep 0.1; done
  [ -s "$wine_dir/display" ] || { echo "wine-session: Xvfb did not start (see $wine_dir/xvfb.log)" >&2; return 1; }
  for _ in $(seq 100); do display_answers && return 0; sleep 0.1; done
  echo "wine-session: the display :$(cat "$wine_dir/display") does not answer (see $wine_dir/xvfb.log)" >&2
  return 1
}

create_prefix() {
  [ -f "$WINEPREFIX/.ready" ] && return 0
  rm -rf "$WINEPREFIX"
  "$WINE" wineboot --init </dev/null >"$wine_dir/wineboot.log" 2>&1 9>&-
  "$WINESERVER" -w
  local r=(reg add)
  # Without a window manager, destroying a visible top-level window otherwise blocks for seconds.
  "$WINE" "${r[@]}" 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 9>&-
  "$WINE" "${r[@]}" 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 9>&-
  "$WINESERVER" -w
  touch "$WINEPREFIX/.ready"
}

ensure() {
  # Every test program's start asks: a live session answers without the lock, so none waits on another.
  live && return 0
  exec 9>"$wine_dir/lock"
  flock 9
  live && return 0
  local keep="$wine_build/bin/wine_keepalive.exe" pid="" net
  # A display started inside a test's network namespace is reached from the others through its socket file
  # only, which the next Xvfb started elsewhere takes over: a session starts where it started first, while
  # that namespace lasts (a build tree kept across machines or containers starts anew).
  net=$(readlink /proc/self/ns/net)
  if [ -s "$wine_dir/netns" ] && [ "$(cat "$wine_dir/netns")" != "$net" ] && netns_lives "$(cat "$wine_dir/netns")"; then
    echo "wine-session: the session of $wine_build is down and is not started from this network namespace" >&2
    return 1
  fi
  record "$wine_dir/netns" "$net"
  start_display
  export DISPLAY=":$(cat "$wine_dir/display")"
  create_prefix
  # A start that loses the race to a server Wine started by itself ends at once: the session then keeps
  # that one, found by its folder, never a pid of a process that is gone.
  if ! pid=$(server_pid); then
    detach "$WINESERVER" -f -p
    for _ in $(seq 100); do pid=$(server_pid) && break; sleep 0.1; done
  fi
  [ -n "$pid" ] || { echo "wine-session: no wineserver serves $WINEPREFIX" >&2; return 1; }
  record "$wine_dir/wineserver.pid" "$pid"
  "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  if [ -f "$keep" ] && ! keepalive_alive; then
    detach "$WINE" "$keep"
    record "$wine_dir/keepalive.pid" $!
  fi
}

stop() { end_session; rm -f "$wine_dir/netns"; }

case "$cmd" in
  ensure) ensure ;;
  stop) stop ;;
  *) echo "wine-session: unknown command $cmd" >&2; exit 2 ;;
esac
