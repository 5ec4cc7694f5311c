#!/usr/bin/env bash
# The download command against `curl -s -o`: both fetch the same file from a
# server on 127.0.0.1 into a file; prints their throughputs, the ratio, the
# number of progress messages and the peak memory of the download for a
# 10 MiB and a 1 GiB file. Run by hand:  bench/download.sh [build-dir]
# The build dir must hold a built libcorlumo_core.a (cmake --build <dir>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corlumo-download-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
for v in http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY; do unset "$v"; done

g++ -std=c++20 -O2 -I"$root/src" "$root/bench/download_bench.cpp" "$build/libcorlumo_core.a" \
  $(pkg-config --cflags --libs cpp-httplib libcurl) -lssl -lcrypto -pthread -o "$work/download_bench"

now() { date +%s.%N; }

run_size() {
  local label=$1 mib=$2
  local bytes=$((mib * 1024 * 1024))
  mkfifo "$work/ctl"
  "$work/download_bench" serve "$bytes" < "$work/ctl" > "$work/port" &
  server_pid=$!
  exec 3> "$work/ctl"
  local port=
  for _ in $(seq 100); do
    port=$(head -n1 "$work/port" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  local url="http://127.0.0.1:$port/blob"

  local t0 t1 curl_s
  t0=$(now); curl -s -o "$work/curl.out" "$url"; t1=$(now)
  curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  [ "$(stat -c %s "$work/curl.out")" = "$bytes" ] || { echo "curl got a short file"; exit 1; }
  rm -f "$work/curl.out"

  local ours
  ours=$("$work/download_bench" fetch "$url" "$work/ours.out")
  [ "$(awk '{print $3}' <<< "$ours")" = "$bytes" ] || { echo "download got a short file: $ours"; exit 1; }
  rm -f "$work/ours.out"

  exec 3>&-
  wait "$server_pid" || true
  server_pid=
  rm -f "$work/ctl" "$work/port"

  awk -v l="$label" -v m="$mib" -v c="$curl_s" -v o="$(awk '{print $1}' <<< "$ours")" \
      -v n="$(awk '{print $2}' <<< "$ours")" -v r="$(awk '{print $4}' <<< "$ours")" 'BEGIN {
    printf "%-7s curl %8.1f MiB/s   download %8.1f MiB/s   ratio %.2f   progress messages %d   download peak RSS %d KiB\n",
      l, m / c, m / o, c / o, n, r }'
}

run_size 10MiB 10
run_size 1GiB 1024
