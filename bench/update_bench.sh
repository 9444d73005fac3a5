#!/usr/bin/env bash
# The install and the update of a content repository by the host program, beside curl, rsync,
# zsync and casync on the same generated content (the repository tests' generator), served by
# nginx-light on loopback with a warm cache.
#
#   update_bench.sh <build folder> [--size=<MiB>] [--runs=<n>] [--baseline=<host program>] [--burners=<n>]
#                   [--shape=rewrite|edits|both]
#
# Content: <MiB> (default 256) in 2,003 files cut into pieces of 4 MiB, and version 2 in one of two
# shapes (both by default, one table each): "rewrite", one file in fifty rewritten (2 % of the
# bytes, spread over the tree, the layout kept); "edits", 2 % of the bytes new through about 150
# larger edits and 200 small ones spread over the tree, so that every piece changes and is rebuilt
# from a delta. Deltas of the changed pieces made with xdelta3. Ours is the real program:
# host/tarnwell-host in the self-update role, its skin folder holding a workflow document whose
# RepositorySync installs (or updates) from the HTTP-piece remote with deltas; start-up is included.
# The peers: curl --parallel 8 fetching the v1 files, rsync (local, --no-whole-file for the
# update), zsync (one control file per file, the v1 file as seed) and casync (a chunk store over
# HTTP, the v1 tree as seed; no file metadata archived, so that unchanged files chunk alike in both
# versions).
# Every figure is the median of the runs: wall time, peak RSS (the largest process of the tool,
# from wait4), minor page faults and CPU time (user, system; the tool and the children it waited
# for), bytes fetched (nginx's body bytes; rsync's own "Total bytes sent") and whether the result
# equals the published tree (diff -r). Ratios are ours over the peer's. --baseline adds
# another build of the host program (an earlier commit's) as the column "base", run the same way.
# --burners keeps that many cores busy (processes of the script's own spinning, started after the
# content and the indexes are made and stopped before the table) through every tool's runs, so that
# all of them share the CPU alike.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: update_bench.sh <build folder> [--size=<MiB>] [--runs=<n>] [--baseline=<host>] [--burners=<n>]"
usage+=" [--shape=rewrite|edits|both]"
build=$(cd "${1:?$usage}" && pwd)
shift
size_mib=256
runs=3
baseline=
burners=0
shape=both
for argument in "$@"; do
  case $argument in
    --size=*) size_mib=${argument#--size=} ;;
    --runs=*) runs=${argument#--runs=} ;;
    --baseline=*) baseline=$(realpath "${argument#--baseline=}") ;;
    --burners=*) burners=${argument#--burners=} ;;
    --shape=rewrite | --shape=edits) shape=${argument#--shape=} ;;
    --shape=both) ;;
    *) echo "unknown switch $argument" >&2; exit 2 ;;
  esac
done
# Both shapes: one whole run of this script each, content, servers and table of its own.
if [ "$shape" = both ]; then
  for one in rewrite edits; do
    "$0" "$build" "$@" --shape=$one
  done
  exit 0
fi
file_count=2003
piece_length=$((4 * 1024 * 1024))

source "$here/peer-bench.sh"
peer_require_tools nginx curl rsync zsync zsyncmake casync python3 diff
host=$build/host/tarnwell-host
maker=$build/bench/update-content
[ -x "$host" ] && [ -x "$maker" ] || { echo "build host/tarnwell-host and bench/update-content first" >&2; exit 1; }

peer_start_work
www=$work/www
mkdir -p "$www"
echo "Making $size_mib MiB in $file_count files (pieces of 4 MiB) as v1 and v2 ($shape) ..."
"$maker" "$www" "$((size_mib * 1024 * 1024))" "$file_count" "$piece_length" "$shape"
rm -rf "$www/delta-scratch"
(cd "$www/v1/tree" && find . -type f | sed 's|^\./||' | sort) > "$work/files"

peer_access_log=$work/access.log
peer_start_nginx "$www"
base_url=http://127.0.0.1:$nginx_port

# Peers' own indexes, made once (not measured): zsync control files, casync's chunk store.
while read -r name; do
  mkdir -p "$www/zsync/$(dirname "$name")"
  zsyncmake -o "$www/zsync/$name.zsync" -u "$base_url/v2/tree/$name" "$www/v2/tree/$name" >/dev/null 2>&1
done < "$work/files"
casync make --without=all --store="$www/castr" "$www/v2.caidx" "$www/v2/tree" >/dev/null
{
  while read -r name; do
    echo "url = \"$base_url/v1/tree/$name\""
    echo "output = \"$work/curl/$name\""
  done < "$work/files"
} > "$work/curl.conf"

# Ours (and the baseline): each run starts from nothing; an update run starts from v1 installed
# by the same program (not measured).
hosts=(ours)
[ -n "$baseline" ] && hosts+=(base)
program_of() {
  if [ "$1" = base ]; then echo "$baseline"; else echo "$host"; fi
}

# Our skin folder for a version: the self-update document syncs that version into $work/ours.
write_skin() {
  local version=$1 skin=$work/skin-$1
  mkdir -p "$skin"
  printf 'name: Update Bench\nselfUpdateWorkflow: sync.yaml\nhostnameWhitelist:\n  - "127.0.0.1"\n' > "$skin/app.yaml"
  cat > "$skin/sync.yaml" <<EOF
apply:
  type: RepositorySync
  repository: bench
  metafile: "$work/ours/state/metafile.json"
  metafileDigest: "$(sha256sum "$www/$version/metafile.json" | cut -d' ' -f1)"
  local:
    type: file
    path: "$work/ours/install"
  pending:
    type: filePiece
    path: "$work/ours/pending"
  remote:
    type: httpPiece
    flags: 5
    url: "$base_url/pieces/"
    id: bench-$version
    metafile: "$base_url/$version/metafile.json"
EOF
}
write_skin v1
write_skin v2

# measure <name> <command...>: runs the command, its output in $work/<name>.out, and appends
# "<name> <seconds> <peak RSS KiB> <exit> <minor faults> <user s> <system s>" to the results; the
# peak is the largest of the process and the children it waited for, the faults and times their sum.
cat > "$work/measure.py" <<'EOF'
import os, sys, time
results, name, command = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(os.path.join(os.path.dirname(results), name + ".out"), "wb") as out:
    start = time.monotonic()
    pid = os.posix_spawnp(command[0], command, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1), (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
with open(results, "a") as table:
    print(name, f"{seconds:.4f}", usage.ru_maxrss, os.waitstatus_to_exitcode(status), usage.ru_minflt,
          f"{usage.ru_utime:.3f}", f"{usage.ru_stime:.3f}", file=table)
EOF
measure() {
  python3 "$work/measure.py" "$work/results" "$@"
}
# rsync's own count of what its sender sent, from its --stats output.
rsync_sent() {
  awk -F': ' '/^Total bytes sent/{gsub(",", "", $2); print $2 + 0}' "$work/$1.out"
}
# record <name> <key> <value>: any other figure of a run.
record() {
  echo "$1 $2 $3" >> "$work/figures"
}
# same <name> <folder> <tree>: records 1 when diff -r finds no difference.
same() {
  if diff -r "$2" "$3" >/dev/null 2>&1; then record "$1" equal 1; else record "$1" equal 0; fi
}

: > "$work/results"
: > "$work/figures"
# The burners are peers' processes too: the cleanup stops them whatever ends the script.
burner_pids=()
for ((burner = 0; burner < burners; burner++)); do
  bash -c 'while :; do :; done' &
  burner_pids+=("$!")
  peer_pids+=("$!")
done
[ "$burners" -gt 0 ] && echo "$burners CPU burners running"
for run in $(seq "$runs"); do
  echo "Run $run of $runs ..."
  for name in "${hosts[@]}"; do
    rm -rf "$work/ours" "$work/state"
    peer_clear_log
    measure "$name-install" env XDG_STATE_HOME="$work/state" timeout 600 "$(program_of "$name")" \
      --skin="$work/skin-v1" --wfselfupdate
    record "$name-install" bytes "$(peer_logged_bytes)"
    same "$name-install" "$work/ours/install" "$www/v1/tree"
    peer_clear_log
    measure "$name-update" env XDG_STATE_HOME="$work/state" timeout 600 "$(program_of "$name")" \
      --skin="$work/skin-v2" --wfselfupdate
    record "$name-update" bytes "$(peer_logged_bytes)"
    same "$name-update" "$work/ours/install" "$www/v2/tree"
  done

  rm -rf "$work/curl"
  peer_clear_log
  measure curl-install curl -s --fail --parallel --parallel-max 8 --create-dirs --config "$work/curl.conf"
  record curl-install bytes "$(peer_logged_bytes)"
  same curl-install "$work/curl" "$www/v1/tree"
  rm -rf "$work/curl"

  rm -rf "$work/rsync"
  measure rsync-install rsync -r --stats "$www/v1/tree/" "$work/rsync/"
  record rsync-install bytes "$(rsync_sent rsync-install)"
  same rsync-install "$work/rsync" "$www/v1/tree"

  # The peers' updates start from v1 in place (not measured).
  rm -rf "$work/rsync"
  cp -r "$www/v1/tree" "$work/rsync"
  measure rsync-update rsync -r --no-whole-file --stats "$www/v2/tree/" "$work/rsync/"
  record rsync-update bytes "$(rsync_sent rsync-update)"
  same rsync-update "$work/rsync" "$www/v2/tree"
  rm -rf "$work/rsync"

  rm -rf "$work/zsync"
  while read -r name; do mkdir -p "$work/zsync/$(dirname "$name")"; done < "$work/files"
  peer_clear_log
  measure zsync-update bash -c 'while read -r name; do
      zsync -q -i "$1/$name" -o "$2/$name" "$3/zsync/$name.zsync" >/dev/null 2>&1 || exit 1
    done < "$4"' zsync "$www/v1/tree" "$work/zsync" "$base_url" "$work/files"
  record zsync-update bytes "$(peer_logged_bytes)"
  same zsync-update "$work/zsync" "$www/v2/tree"
  rm -rf "$work/zsync"

  rm -rf "$work/casync"
  peer_clear_log
  measure casync-update casync extract --store="$base_url/castr/" --seed="$www/v1/tree" \
    "$base_url/v2.caidx" "$work/casync"
  record casync-update bytes "$(peer_logged_bytes)"
  same casync-update "$work/casync" "$www/v2/tree"
  rm -rf "$work/casync"
done

for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null || true; done

# The table: medians over the runs, ratios of ours to each peer.
python3 - "$work/results" "$work/figures" "$size_mib" "$runs" "$burners" "$shape" <<'EOF'
import statistics, sys
times, rss, status, figures, faults, user, system = {}, {}, {}, {}, {}, {}, {}
for line in open(sys.argv[1]):
    name, seconds, kib, code, minor, user_seconds, system_seconds = line.split()
    times.setdefault(name, []).append(float(seconds))
    rss.setdefault(name, []).append(int(kib) / 1024)
    status.setdefault(name, []).append(int(code))
    faults.setdefault(name, []).append(int(minor))
    user.setdefault(name, []).append(float(user_seconds))
    system.setdefault(name, []).append(float(system_seconds))
for line in open(sys.argv[2]):
    name, key, value = line.split()
    figures.setdefault((name, key), []).append(float(value))
tools = ["ours"] + (["base"] if "base-install" in times else []) + ["curl", "rsync", "zsync", "casync"]
def median(table, key):
    values = table.get(key)
    return statistics.median(values) if values else None
def cell(value, form):
    return "-" if value is None else form.format(value)
rows = [
    ("fresh install, time (s)", lambda t: median(times, t + "-install"), "{:.2f}"),
    ("fresh install, peak RSS (MiB)", lambda t: median(rss, t + "-install"), "{:.0f}"),
    ("fresh install, bytes fetched (MB)", lambda t: median(figures, (t + "-install", "bytes")), "{:.2f}"),
    ("update v1->v2, time (s)", lambda t: median(times, t + "-update"), "{:.2f}"),
    ("update, bytes fetched (MB)", lambda t: median(figures, (t + "-update", "bytes")), "{:.2f}"),
    ("update, peak RSS (MiB)", lambda t: median(rss, t + "-update"), "{:.0f}"),
    ("update, minor page faults", lambda t: median(faults, t + "-update"), "{:.0f}"),
    ("update, CPU user (s)", lambda t: median(user, t + "-update"), "{:.2f}"),
    ("update, CPU system (s)", lambda t: median(system, t + "-update"), "{:.2f}"),
]
burners = int(sys.argv[5])
busy = f", {burners} cores kept busy" if burners else ""
print(f"\n{sys.argv[3]} MiB, {sys.argv[6]}, medians of {sys.argv[4]} runs{busy}")
print(f"| {'':34} | " + " | ".join(f"{t:>7}" for t in tools) + " |")
for label, get, form in rows:
    values = []
    for tool in tools:
        value = get(tool)
        if value is not None and "bytes" in label:
            value /= 1e6
        values.append(cell(value, form))
    print(f"| {label:34} | " + " | ".join(f"{v:>7}" for v in values) + " |")
print("\nExit status 0 and diff -r equal in every run:")
for name in sorted(status):
    equal = figures.get((name, "equal"), [])
    ok = all(code == 0 for code in status[name]) and equal and all(value == 1 for value in equal)
    print(f"  {name:15} {'yes' if ok else 'NO'}")
ours_install = median(times, "ours-install")
curl_install = median(times, "curl-install")
if ours_install and curl_install:
    print(f"install time, ours / curl: {ours_install / curl_install:.2f}")
ours = median(times, "ours-update")
for peer in ["base", "rsync", "zsync", "casync"]:
    theirs = median(times, peer + "-update")
    if ours and theirs:
        print(f"update time, ours / {peer}: {ours / theirs:.2f}")
ours_bytes = median(figures, ("ours-update", "bytes"))
rsync_bytes = median(figures, ("rsync-update", "bytes"))
if ours_bytes and rsync_bytes:
    print(f"update bytes, ours / rsync: {ours_bytes / rsync_bytes:.2f}")
EOF
