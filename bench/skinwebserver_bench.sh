#!/usr/bin/env bash
# The skin web server against nginx on loopback, both measured by ab in the same run: requests per
# second for one small skin file (keep-alive, CONCURRENCY clients). nginx runs one worker process
# and serves the file from disk; the skin web server (bench/skinwebserver_bench, processed on its
# main thread, skin files answered on the socket threads) serves the same bytes from a skin archive
# holding them stored.
#   bench/skinwebserver_bench.sh [build folder]
# Settings: REQUESTS (default 50000), CONCURRENCY (20), SMALL_BYTES (2048); SKIN_THREAD=1 runs the
# server on a thread of its own instead of the main thread.
set -euo pipefail
source "$(dirname "$0")/peer-bench.sh"

build=${1:-build}
requests=${REQUESTS:-50000}
concurrency=${CONCURRENCY:-20}
small_bytes=${SMALL_BYTES:-2048}

peer_require_tools nginx ab python3 zip
cmake --build "$build" --target skinwebserver_bench >/dev/null
peer_start_work

mkdir -m 755 "$work/www"
python3 - "$work/www/small.txt" "$small_bytes" <<'PY'
import sys
with open(sys.argv[1], "wb") as out:
    out.write(bytes(ord('a') + i % 26 for i in range(int(sys.argv[2]))))
PY
chmod 644 "$work/www/small.txt"
(cd "$work/www" && zip -q -0 "$work/skin.zip" small.txt)

peer_start_nginx "$work/www"
peer_start_server "$build/bench/skinwebserver_bench" --serve "$work/skin.zip" ${SKIN_THREAD:+--thread}

echo "small skin file ($small_bytes bytes), $requests requests, $concurrency keep-alive clients (ab -k):"
server_rps=$(peer_measure "http://127.0.0.1:$server_port/small.txt" "$requests" "$concurrency" "Requests per second:")
nginx_rps=$(peer_measure "http://127.0.0.1:$nginx_port/small.txt" "$requests" "$concurrency" "Requests per second:")
echo "  skin web server  $server_rps requests/s"
echo "  nginx            $nginx_rps requests/s"
echo "  ratio            $(peer_ratio "$server_rps" "$nginx_rps")"
