# Sourced by the Wine scripts: the environment of one build tree's Wine session.
# Usage: . wine-env.sh BUILD_DIR
wine_build=$(cd "$1" && pwd)
wine_dir="$wine_build/wine"
WINE=/usr/lib/wine/wine64
# Wine starts the server this names when none runs: the scripts start the same one.
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
export WINEPREFIX="$wine_dir/prefix"
# Wine's errors only: a program that dies at its start leaves no other word of why (a whole Windows
# suite prints none when all goes well).
export WINEDEBUG=-all,err+all
# No Mono or Gecko installs, and no crash debugger: a crash must end the process with a failure.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# The prefix's "Documents" and "Desktop" link to $HOME: keep them inside the prefix.
export HOME="$wine_dir/home"
