#!/bin/sh
# The main job of `make run`: the host starts with the demo skin, which installs the demo product
# from the build's demo repository with a progress bar and then offers to launch it. Without a
# display it runs on a private X server (xvfb-run). The same install also runs headless (the
# self-update role), so the product is installed and checked against the demo content either way.
#
#   run-demo.sh <build folder> [screenshot.png]
#
# Bounded: the window shuts itself down a few seconds after the install (--demoquit), and every
# start of the host has a time limit. Exit 0 only when the installed product equals the content.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run-demo.sh <build folder> [screenshot.png]}" && pwd)
shot=${2:-$build/examples/demo-screenshot.png}
host=$build/host/tarnwell-host
skin=$build/examples/demo-skin
content=$here/demo-content
install=${TARNWELL_DEMO_INSTALL:-$build/examples/demo-install}
run=${TARNWELL_DEMO_RUN:-$build/examples/demo-run}
window_seconds=${TARNWELL_DEMO_WINDOW_SECONDS:-60}

if [ -z "${DISPLAY:-}" ] && [ -z "${TARNWELL_DEMO_XVFB:-}" ]; then
  if command -v xvfb-run >/dev/null 2>&1; then
    echo "No display: running on a private X server (xvfb-run)."
    TARNWELL_DEMO_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" "$shot"
  fi
  echo "No display and no xvfb-run: only the headless install runs."
fi

rm -rf "$run" "$install"
mkdir -p "$run"
# Each start keeps its log in a state folder of its own under the run folder.
log_of() { echo "$run/$1/tarnwell-host/host.developer.log"; }

progress_lines="Installing the demo product|Loading remote metafile|Piece Complete|Saving metafile|Demo product installed|DemoInstall_Error|Native webview failed to load|browser engine|Exit Code"

# Prints the new progress lines of a log since the last call (the count is kept in a file).
follow() {
  log=$(log_of "$1")
  seen_file=$run/$1.seen
  [ -f "$log" ] || return 0
  seen=$(cat "$seen_file" 2>/dev/null || echo 0)
  grep -E "$progress_lines" "$log" | grep -v "Dictionary\\." |
    sed -e 's/^.* - \([A-Za-z][A-Za-z ]*webview failed to load\)/\1/' -e 's/^.*Task\.[0-9a-f]*\.[A-Za-z]* - //' \
        -e 's/^.*Repository\.[0-9a-f]* - //' -e 's/^.*StorageCopy\.[0-9a-f]* - Piece Complete (\([0-9]*\))/copied piece \1/' \
        -e 's/^.* - \(Exit Code - .*\)/\1/' -e 's/^.* - \(Host - browser engine .*\)/\1/' |
    tail -n +"$((seen + 1))" | sed "s/^/  [$1] /"
  grep -E "$progress_lines" "$log" | grep -vc "Dictionary\\." > "$seen_file"
}

screenshot() {
  if [ -n "${DISPLAY:-}" ] && "$build/examples/demo-screenshot" "$shot" 2>/dev/null; then
    echo "Screenshot of the screen: $shot"
  fi
}

# 1. The interactive host: the skin's window installs with its progress bar, then offers Launch.
interactive_installed=no
if [ -n "${DISPLAY:-}" ]; then
  echo "== The host with the demo skin (window)"
  XDG_STATE_HOME=$run/window timeout "$window_seconds" "$host" --debug --skin="$skin" \
    --demoinstall="$install" --demoquit=5 >"$run/window.out" 2>&1 &
  pid=$!
  shot_taken=no
  while kill -0 "$pid" 2>/dev/null; do
    follow window
    if [ "$shot_taken" = no ] && grep -q "Demo product installed" "$(log_of window)" 2>/dev/null; then
      sleep 1
      screenshot
      shot_taken=yes
    fi
    sleep 0.2
  done
  wait "$pid"
  status=$?
  follow window
  if [ "$status" -eq 0 ] && grep -q "Demo product installed" "$(log_of window)" 2>/dev/null; then
    interactive_installed=yes
  else
    echo "  The window did not install the product (exit $status)."
  fi
  [ "$shot_taken" = yes ] || screenshot
fi

# 2. The same install headless (the self-update role runs the skin's install document).
if [ "$interactive_installed" = no ]; then
  echo "== The same install headless (--wfselfupdate)"
  XDG_STATE_HOME=$run/headless timeout 120 "$host" --debug --skin="$skin" --wfselfupdate \
    --demoinstall="$install" >"$run/headless.out" 2>&1
  status=$?
  follow headless
  if [ "$status" -ne 0 ]; then
    echo "The install failed (exit $status); the log: $(log_of headless)"
    exit 1
  fi
fi

# 3. The result: the installed product against the demo content, and the product itself.
echo "== Result"
if ! diff -r "$content" "$install/product"; then
  echo "The installed product differs from $content"
  exit 1
fi
echo "Installed in $install/product: equal to $content (diff -r)."
"$install/product/bin/demo-product" | sed 's/^/  /'
