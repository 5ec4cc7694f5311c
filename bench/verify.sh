#!/usr/bin/env bash
# verify_file against `openssl dgst -sha512`: throughput of both on a 1 GiB
# file, their ratio, and the peak memory of verify_file for a 10 MiB and a
# 1 GiB file. Run by hand:  bench/verify.sh [build-dir]
# The build dir must hold a built libcorlumo_core.a (cmake --build <dir>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corlumo-verify-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

g++ -std=c++20 -O2 -I"$root/src" "$root/bench/verify_bench.cpp" "$build/libcorlumo_core.a" \
  $(pkg-config --libs libcurl) -lssl -lcrypto -pthread -o "$work/verify_bench"

now() { date +%s.%N; }

run_size() {
  local label=$1 mib=$2 file="$work/data-$1"
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$file"
  local digest
  digest=$(openssl dgst -sha512 -binary "$file" | base64 -w0)
  cat "$file" > /dev/null  # both readers start from a warm page cache

  local t0 t1 ossl_s ours
  t0=$(now); openssl dgst -sha512 "$file" > /dev/null; t1=$(now)
  ossl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  ours=$("$work/verify_bench" "$file" "$digest")
  local ours_s rss
  ours_s=$(awk '{print $2}' <<< "$ours")
  rss=$(awk '{print $6}' <<< "$ours")
  awk -v l="$label" -v m="$mib" -v o="$ossl_s" -v v="$ours_s" -v r="$rss" -v a="$(awk '{print $4}' <<< "$ours")" 'BEGIN {
    printf "%-7s openssl %8.1f MiB/s   verify_file %8.1f MiB/s   ratio %.2f   verify_file peak RSS %d KiB   answer %s\n",
      l, m / o, m / v, o / v, r, a }'
  rm -f "$file"
}

run_size 10MiB 10
run_size 1GiB 1024
