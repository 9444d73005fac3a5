#!/usr/bin/env bash
# The local web server against nginx on loopback, both measured by ab in the same run: requests per
# second for a small response (keep-alive, CONCURRENCY clients) and throughput for a 100 MB
# response. nginx runs one worker process, serving files with the same bytes from a temporary
# folder; the server runs bench/webserver_bench (its processing thread plus the socket threads).
#   bench/webserver_bench.sh [build folder]
# Settings: REQUESTS (default 50000), CONCURRENCY (50), LARGE_RUNS (5), SMALL_BYTES (13).
set -euo pipefail
source "$(dirname "$0")/peer-bench.sh"

build=${1:-build}
requests=${REQUESTS:-50000}
concurrency=${CONCURRENCY:-50}
large_runs=${LARGE_RUNS:-5}
small_bytes=${SMALL_BYTES:-13}
large_bytes=$((100 * 1024 * 1024))

peer_require_tools nginx ab python3
cmake --build "$build" --target webserver_bench >/dev/null
peer_start_work

# The same bytes for both servers: 'a'..'z' repeated.
mkdir -m 755 "$work/www"
python3 - "$work/www" "$small_bytes" "$large_bytes" <<'PY'
import sys
folder, small, large = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pattern = bytes(ord('a') + i % 26 for i in range(1 << 20))
def write(name, size):
    with open(f"{folder}/{name}", "wb") as out:
        while size > 0:
            out.write(pattern[:min(size, len(pattern))])
            size -= min(size, len(pattern))
write("small", small)
write("large", large)
PY
chmod 644 "$work/www/small" "$work/www/large"

peer_start_nginx "$work/www" "tcp_nopush on;"
peer_start_server "$build/bench/webserver_bench" --serve --small "$small_bytes" --large "$large_bytes"

echo "small response ($small_bytes bytes), $requests requests, $concurrency keep-alive clients (ab -k):"
server_rps=$(peer_measure "http://127.0.0.1:$server_port/small" "$requests" "$concurrency" "Requests per second:")
nginx_rps=$(peer_measure "http://127.0.0.1:$nginx_port/small" "$requests" "$concurrency" "Requests per second:")
echo "  web server  $server_rps requests/s"
echo "  nginx       $nginx_rps requests/s"
echo "  ratio       $(peer_ratio "$server_rps" "$nginx_rps")"

echo "large response (100 MB), $large_runs requests, 1 client (ab -k):"
server_rate=$(peer_measure "http://127.0.0.1:$server_port/large" "$large_runs" 1 "Transfer rate:")
nginx_rate=$(peer_measure "http://127.0.0.1:$nginx_port/large" "$large_runs" 1 "Transfer rate:")
echo "  web server  $(python3 -c "print(f'{$server_rate / 1024:.0f}')") MB/s"
echo "  nginx       $(python3 -c "print(f'{$nginx_rate / 1024:.0f}')") MB/s"
echo "  ratio       $(peer_ratio "$server_rate" "$nginx_rate")"
