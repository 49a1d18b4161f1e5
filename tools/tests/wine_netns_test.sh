#!/usr/bin/env bash
# wine_netns_test.sh WIN_BUILD: a namespace's programs run under the persistent server wine-netns.sh
# started, even when that server is slow to come up and a client would otherwise start one of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
slow=$(mktemp -d /tmp/wine-netns-test.XXXXXX)
trap 'rm -rf "$slow"' EXIT
# Slow for the script's own start only; a client's start (no arguments) is not held up.
cat >"$slow/wineserver" <<'END'
#!/bin/sh
[ $# -eq 0 ] || sleep 2
exec /usr/lib/wine/wineserver "$@"
END
chmod +x "$slow/wineserver"
WINESERVER=$slow/wineserver "$here/../wine/wine-netns.sh" "$1" sh -c '
  "$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || { echo "FAIL a program does not run in the namespace"; exit 1; }
  dir=$(printf "server-%x-%x" "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
  for p in $(pgrep -x wineserver64); do
    case "$(readlink "/proc/$p/cwd")" in */"$dir") args=$(tr "\0" " " <"/proc/$p/cmdline") ;; esac
  done
  case "${args:-}" in
    *" -p ") echo "ok   the namespace is served by the persistent server it started" ;;
    *) echo "FAIL the namespace is served by [${args:-no server}], not the persistent one it started"; exit 1 ;;
  esac'
