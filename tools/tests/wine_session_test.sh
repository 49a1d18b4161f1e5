#!/usr/bin/env bash
# wine_session_test.sh WIN_BUILD: the session keeps the wineserver that runs. A server that Wine started by
# itself before the session's own start (the race the session can lose) is found and kept, the pid file
# names a live server, and repeated ensures keep one keepalive. A live session answers without waiting on
# the session lock; a display whose socket file is gone (its Xvfb still running) is taken as dead and the
# session starts anew. Works on a tree of its own: a copy of the build tree's prefix, its own display.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../wine
build=$(cd "$1" && pwd)
"$wine/wine-session.sh" ensure "$build"
tree=$(mktemp -d /tmp/wine-session-test.XXXXXX)
cleanup() { "$wine/wine-session.sh" stop "$tree" >/dev/null 2>&1 || true; rm -rf "$tree"; }
trap cleanup EXIT
mkdir -p "$tree/bin" "$tree/wine"
cp "$build/bin/wine_keepalive.exe" "$tree/bin/"
cp -al "$build/wine/prefix" "$tree/wine/prefix" 2>/dev/null || true
for f in system.reg user.reg userdef.reg; do cp --remove-destination "$build/wine/prefix/$f" "$tree/wine/prefix/$f"; done
rm -f "$tree"/wine/prefix/reg*.tmp
[ -f "$tree/wine/prefix/.ready" ] || { echo "FAIL the prefix copy is incomplete"; exit 1; }

fail=0
check() { if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi; }
# A server started by Wine, not by the session, that lives a while without clients.
WINEPREFIX="$tree/wine/prefix" /usr/lib/wine/wineserver -p30
for _ in 1 2 3 4; do "$wine/wine-session.sh" ensure "$tree"; done
recorded=$(cat "$tree/wine/wineserver.pid")
check "the pid file names a running wineserver" grep -q '^wineserver' "/proc/$recorded/comm"
check "it serves the session's prefix" test "$(readlink "/proc/$recorded/cwd" | sed 's/.*server-//')" = \
  "$(printf '%x-%x' "$(stat -c %d "$tree/wine/prefix")" "$(stat -c %i "$tree/wine/prefix")")"
check "one keepalive" test "$(pgrep -fc "$tree/bin/wine_keepalive.exe" || true)" = 1
check "a program runs in the session" "$wine/wine-run.sh" "$tree" cmd /c exit
out=$("$wine/wine-run.sh" "$tree" "$tree/bin/none.exe" 2>&1 || true)
check "a program that cannot start is named" grep -q "none.exe not started" <<<"$out"

# Held by this shell, never by what the session starts.
exec 7>"$tree/wine/lock"
flock 7
check "a live session answers while another holds the lock" timeout 30 "$wine/wine-session.sh" ensure "$tree" 7>&-
exec 7>&-

# Clients in a network namespace of their own reach the display only through its socket file.
xvfb=$(cat "$tree/wine/xvfb.pid")
rm "/tmp/.X11-unix/X$(cat "$tree/wine/display")"
check "a session that is down is not started from a test's network namespace" \
  sh -c '! timeout 30 unshare --net "$1" ensure "$2" 2>/dev/null' - "$wine/wine-session.sh" "$tree"
# As a build tree kept from another machine or container would hold it.
echo 'net:[1]' >"$tree/wine/netns"
check "a display without its socket file starts anew" "$wine/wine-session.sh" ensure "$tree"
# An ended Xvfb that its reaper has not yet collected shows as a zombie.
check "the Xvfb that no longer served is ended" sh -c '! grep -Eqs "^State:[[:space:]]+[^Z]" "/proc/$1/status"' - "$xvfb"
check "the new display answers from a network namespace" \
  sh -c 'timeout 30 unshare --net xdpyinfo -display ":$1" >/dev/null' - "$(cat "$tree/wine/display")"
check "one keepalive after the new start" test "$(pgrep -fc "$tree/bin/wine_keepalive.exe" || true)" = 1
check "a program runs in the new session" "$wine/wine-run.sh" "$tree" cmd /c exit
# Last: it ends the session's server under a running program.
# A long loop inside cmd itself: a child program would be left behind, stuck without its server.
"$wine/wine-run.sh" "$tree" cmd /c 'for /L %i in (1,1,3000000) do @rem' >"$tree/ended.log" 2>&1 &
running() { for p in $(pgrep -x cmd.exe); do grep -qzs "^WINEPREFIX=$tree/" "/proc/$p/environ" && return 0; done; return 1; }
for _ in $(seq 300); do running && break; sleep 0.1; done
WINEPREFIX="$tree/wine/prefix" /usr/lib/wine/wineserver -k
wait $! || true
check "a program whose server ends under it is told so" grep -q "wineserver (pid .*) ended while cmd ran" "$tree/ended.log"
if [ $fail -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $fail
