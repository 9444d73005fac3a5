#!/bin/sh
# The main job of `make run`: the build's demo repository (two versions, pieces and deltas) is served
# over HTTP on loopback by nginx, and the host starts with the demo skin, whose page installs
# version 1 through the HTTP-piece back end, updates it to version 2 through deltas with a progress
# bar and the bytes in place, then presses its own Launch button (--demolaunch=yes) and shows the
# product's output. Without a display it runs on a private X server (xvfb-run); without xvfb-run the
# same install and update run headless (the self-update role) and the script runs the product.
#
#   run-demo.sh <build folder> [screenshot.png]
#
# Bounded: every start of the host has a time limit, the page shuts the host down a second after the
# launch (--demoquit), and nginx is stopped by its process id on every way out. Exit 0 only when the
# installed product equals version 2 (examples/demo-content, diff -r). With TARNWELL_DEMO_STRICT=1 (the
# ctest entry demo_main_job) the window's run must also have read its skin from the program's own
# store, pressed Launch and run the product, fetched deltas (nginx's access log), leaked no script
# object, given back every block of memory by its exit (the memory layer's own count) and ended
# within 5 s of its shutdown.
set -u

here=$(cd "$(dirname "$0")" && pwd)
# Re-run by this path: a name relative to the folder it was started from means nothing to xvfb-run.
script=$here/$(basename "$0")
build=$(cd "${1:?usage: run-demo.sh <build folder> [screenshot.png]}" && pwd)
shot=${2:-$build/examples/demo-screenshot.png}
# The program and the switch that hands it the demo skin. The demo program carries the demo skin
# inside itself (its skin store), so it starts without "--skin"; TARNWELL_DEMO_SKIN_FOLDER=1 runs the
# plain program with the skin folder instead.
if [ -n "${TARNWELL_DEMO_SKIN_FOLDER:-}" ]; then
  host=$build/host/tarnwell-host
  skin_switch=--skin=$build/examples/demo-skin
else
  host=$build/host/tarnwell-host-demo
  skin_switch=
fi

content=$here/demo-content
repository=$build/examples/demo-repository
install=${TARNWELL_DEMO_INSTALL:-$build/examples/demo-install}
run=${TARNWELL_DEMO_RUN:-$build/examples/demo-run}
window_seconds=${TARNWELL_DEMO_WINDOW_SECONDS:-90}
strict=${TARNWELL_DEMO_STRICT:-}
# How long after the launch the page shuts the host down, and how long the host may then take to end.
quit_after=1
quit_limit=5

if [ -z "${DISPLAY:-}" ] && [ -z "${TARNWELL_DEMO_XVFB:-}" ]; then
  if command -v xvfb-run >/dev/null 2>&1; then
    echo "No display: running on a private X server (xvfb-run)."
    TARNWELL_DEMO_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$script" "$build" "$shot"
  fi
  echo "No display and no xvfb-run: only the headless install runs."
fi

rm -rf "$run" "$install"
mkdir -p "$run"
# Each start keeps its log in a state folder of its own under the run folder.
# The log folder is named after the program.
log_of() { echo "$run/$1/$(basename "$host")/host.developer.log"; }
now() { date +%s.%N; }

# ---- The demo repository over HTTP: nginx on a free loopback port, stopped on every way out -------
nginx_pid=
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
    nginx_pid=
  fi
}
trap stop_nginx EXIT
trap 'stop_nginx; exit 130' INT
trap 'stop_nginx; exit 143' TERM

nginx_dir=$run/nginx
access_log=$nginx_dir/access.log
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() {
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.5).close()' "$1" 2>/dev/null
}
# A path as one nginx string, whatever blanks, quotes or backslashes it holds.
nginx_string() {
  printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"]/\\&/g')"
}
# The server program (scripts/install-deps.sh installs it with nginx-light; TARNWELL_DEMO_NGINX names
# another).
nginx=${TARNWELL_DEMO_NGINX:-/usr/sbin/nginx}
start_nginx() {
  mkdir -p "$nginx_dir"
  cat >"$nginx_dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $(nginx_string "$nginx_dir/nginx.pid");
error_log $(nginx_string "$nginx_dir/error.log");
events { worker_connections 64; }
http {
  access_log $(nginx_string "$access_log");
  client_body_temp_path $(nginx_string "$nginx_dir/body");
  proxy_temp_path $(nginx_string "$nginx_dir/proxy");
  fastcgi_temp_path $(nginx_string "$nginx_dir/fastcgi");
  uwsgi_temp_path $(nginx_string "$nginx_dir/uwsgi");
  scgi_temp_path $(nginx_string "$nginx_dir/scgi");
  types { application/json json; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:$1; root $(nginx_string "$repository"); }
}
EOF
  timeout -k 5 $((window_seconds + 180)) "$nginx" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" 2>>"$nginx_dir/error.log" &
  nginx_pid=$!
  tries=0
  while [ $tries -lt 50 ]; do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if listening "$1"; then return 0; fi
    sleep 0.1
    tries=$((tries + 1))
  done
  stop_nginx
  return 1
}
attempt=0
port=
while [ $attempt -lt 5 ]; do
  port=$(free_port)
  if start_nginx "$port"; then break; fi
  port=
  attempt=$((attempt + 1))
done
if [ -z "$port" ]; then
  if [ ! -x "$nginx" ]; then
    echo "nginx is missing: $nginx (scripts/install-deps.sh installs nginx-light)"
  else
    # nginx's own words: its last complaint, else the last line it wrote.
    said=$(grep -E '\[(emerg|alert|crit|error)\]' "$nginx_dir/error.log" 2>/dev/null | tail -n 1)
    [ -n "$said" ] || said=$(tail -n 1 "$nginx_dir/error.log" 2>/dev/null)
    echo "nginx did not start: ${said:-it wrote nothing}"
    echo "Its log: $nginx_dir/error.log"
  fi
  exit 1
fi
server=http://127.0.0.1:$port/
echo "The demo repository: $repository, served by nginx at $server (access log $access_log)"

progress_lines="Installing the demo product|Loading remote metafile|Piece Complete|Saving metafile|Demo product installed|Unattended run|Launching process|Output: |DemoInstall_Error|Native webview failed to load|browser engine|native instance|Exit Code"

# Prints the new progress lines of a log since the last call (the count is kept in a file).
follow() {
  log=$(log_of "$1")
  seen_file=$run/$1.seen
  [ -f "$log" ] || return 0
  seen=$(cat "$seen_file" 2>/dev/null || echo 0)
  grep -E "$progress_lines" "$log" | grep -v "Dictionary\\." |
    sed -e 's/^.* - \([A-Za-z][A-Za-z ]*webview failed to load\)/\1/' -e 's/^.*Task\.[0-9a-f]*\.[A-Za-z0-9]* - //' \
        -e 's/^.*Repository\.[0-9a-f]* - //' -e 's/^.*StorageCopy\.[0-9a-f]* - Piece Complete (\([0-9]*\))/copied piece \1/' \
        -e 's/^.* - \(Exit Code - .*\)/\1/' -e 's/^.* - \(Host - browser engine .*\)/\1/' \
        -e 's/^.* WARNING - \(.*native instance.*\)/\1/' |
    tail -n +"$((seen + 1))" | sed "s/^/  [$1] /"
  grep -E "$progress_lines" "$log" | grep -vc "Dictionary\\." > "$seen_file"
}

screenshot() {
  if [ -n "${DISPLAY:-}" ] && "$build/examples/demo-screenshot" "$shot" 2>/dev/null; then
    echo "Screenshot of the screen: $shot"
  fi
}

failures=0
fail() {
  echo "FAILED: $1"
  failures=$((failures + 1))
}

# 1. The interactive host: the page installs and updates with its progress bar, then presses Launch.
interactive_installed=no
if [ -n "${DISPLAY:-}" ]; then
  echo "== The host with the demo skin (window)"
  XDG_STATE_HOME=$run/window timeout -k 10 "$window_seconds" "$host" --debug ${skin_switch:+"$skin_switch"} --demoserver="$server" \
    --demoinstall="$install" --demolaunch=yes --demoquit=$quit_after >"$run/window.out" 2>&1 &
  pid=$!
  shot_taken=no
  quit_requested=
  log=$(log_of window)
  while kill -0 "$pid" 2>/dev/null; do
    follow window
    # The picture once the product has run, while the page still shows what it said.
    if [ "$shot_taken" = no ] && grep -q "Output: " "$log" 2>/dev/null; then
      sleep 0.3
      screenshot
      shot_taken=yes
    fi
    if [ -z "$quit_requested" ] && grep -q "Running subtask quit$" "$log" 2>/dev/null; then
      quit_requested=$(now)
    fi
    sleep 0.1
  done
  wait "$pid"
  status=$?
  ended=$(now)
  follow window
  if [ "$status" -eq 0 ] && grep -q "Demo product installed" "$log" 2>/dev/null; then
    interactive_installed=yes
  else
    echo "  The window did not install the product (exit $status)."
  fi
  [ "$shot_taken" = yes ] || screenshot

  echo "== The window's run"
  if [ -z "$skin_switch" ]; then
    if grep -q "SkinFile\.[0-9a-f]*\.app\.yaml - Opening from zip" "$log"; then
      echo "The skin came from the program's own skin store (no --skin)."
    else
      fail "the program did not read its skin from its own skin store"
    fi
  fi
  if grep -q "Unattended run: the page presses Launch" "$log" && grep -q "Launching process" "$log"; then
    echo "Launch pressed through the page; the product said:"
    # The output's lines follow the first one, each a log line of the launch task.
    awk '/\.launch - Output: /{ on = 1 } on && /\.launch - /{ sub(/^.*\.launch - (Output: )?/, ""); print "  " $0; next } on { exit }' "$log"
  else
    fail "the page did not press Launch"
  fi
  grep -q "Output: Tarnwell demo product running from" "$log" || fail "the launched product's output is not in the log"
  if grep -q "native instance(s) leaked" "$log"; then
    fail "$(grep "native instance(s) leaked" "$log" | sed 's/^.*WARNING - //')"
  else
    echo "The page gave back its script objects: no \"leaked\" line."
  fi
  if grep -q "Not all memory was free'd" "$log"; then
    fail "$(grep "Not all memory was free'd" "$log" | sed 's/^.*WARNING - //')"
  else
    echo "The host gave back every block of memory by its exit: no \"Not all memory was free'd\" line."
  fi
  if [ -n "$quit_requested" ]; then
    quit_time=$(awk -v from="$quit_requested" -v to="$ended" 'BEGIN { printf "%.1f", to - from }')
    echo "The host ended ${quit_time} s after the page asked it to shut down (limit ${quit_limit} s)."
    awk -v t="$quit_time" -v limit="$quit_limit" 'BEGIN { exit !(t <= limit) }' || fail "the host took ${quit_time} s to end"
  else
    fail "the page never asked the host to shut down"
  fi
  [ "$interactive_installed" = yes ] || fail "the window did not install the product"
fi

# 2. The same install and update headless (the self-update role runs the skin's install document).
if [ "$interactive_installed" = no ]; then
  echo "== The same install and update headless (--wfselfupdate)"
  XDG_STATE_HOME=$run/headless timeout -k 10 120 "$host" --debug ${skin_switch:+"$skin_switch"} --wfselfupdate --demoserver="$server" \
    --demoinstall="$install" >"$run/headless.out" 2>&1
  status=$?
  follow headless
  if [ "$status" -ne 0 ]; then
    echo "The install failed (exit $status); the log: $(log_of headless)"
    exit 1
  fi
  echo "The product, run by this script:"
  "$install/product/bin/demo-product" | sed 's/^/  /'
fi
stop_nginx

# 3. What went over HTTP: whole pieces for version 1, deltas for version 2.
echo "== What nginx served"
pieces=$(grep -c '\.tarnpiece HTTP/[0-9.]*" 200' "$access_log")
deltas=$(grep -c '\.tarndelta HTTP/[0-9.]*" 200' "$access_log")
bytes=$(awk '{ total += $10 } END { print total + 0 }' "$access_log")
echo "$pieces pieces and $deltas deltas, $bytes bytes in all; version 2's deltas:"
grep '\.tarndelta HTTP' "$access_log" | awk '{ print "  " $7 " " $9 " " $10 " bytes" }'
[ "$deltas" -gt 0 ] || fail "no delta was fetched"

# 4. The result: the installed product against version 2.
echo "== Result"
if ! diff -r "$content" "$install/product"; then
  echo "The installed product differs from $content"
  exit 1
fi
echo "Installed in $install/product: equal to version 2, $content (diff -r)."
if [ "$failures" -gt 0 ] && [ -n "$strict" ]; then
  echo "$failures check(s) failed."
  exit 1
fi
exit 0
