#!/usr/bin/env bash
# wine-run.sh BUILD_DIR PROGRAM [ARGS...]
# CMake's cross-compiling emulator: runs a Windows program in the build tree's Wine session.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh" "$1"
shift
if ! "$here/wine-session.sh" ensure "$wine_build"; then
  echo "wine-run: $1 not started: the Wine session of $wine_build could not start" >&2
  exit 1
fi
# The session has checked that its display answers: Wine's own reasons for a program that cannot start go
# to its error channel, which the session keeps quiet.
export DISPLAY=":$(cat "$wine_dir/display")"
server=$(cat "$wine_dir/wineserver.pid" 2>/dev/null)
"$WINE" "$@"
status=$?
if [ $status -ne 0 ]; then
  # A program that dies before flushing its output leaves nothing else to go by.
  # A bare name (cmd) is Wine's to find: only a path that names no file is no program.
  if [[ "$1" == */* && ! -f "$1" ]]; then
    echo "wine-run: $1 not started: no such program" >&2
  elif [ $status -gt 128 ]; then
    echo "wine-run: $1 ended by signal $((status - 128))" >&2
  else
    echo "wine-run: $1 ended with status $status" >&2
  fi
  # A program whose wineserver ends under it dies with status 1 and prints nothing. The program may see
  # the end before the server has finished exiting: a server still running after a while is taken as live.
  gone() { ! grep -qs '^wineserver' "/proc/$1/comm" || grep -qs '^State:[[:space:]]*Z' "/proc/$1/status"; }
  for _ in $(seq 20); do
    [ -n "$server" ] || break
    if gone "$server"; then echo "wine-run: the session's wineserver (pid $server) ended while $1 ran" >&2; break; fi
    sleep 0.1
  done
fi
exit $status
