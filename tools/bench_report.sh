#!/usr/bin/env bash
# The summary of a benchmark run: reads the JSON results that ./dev bench
# wrote to DIR (default build/bench-results) and prints the machine and a
# short table of the main road, the references beside it, the digest and the
# memory of 8,000 connections. Run alone, it summarises the last run again.
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${1:-build/bench-results}

command -v jq >/dev/null || { echo "bench_report: jq is missing (./dev bench installs it)" >&2; exit 1; }
[ -d "$DIR" ] || { echo "bench_report: no results in $DIR (run ./dev bench)" >&2; exit 1; }

# get FILE BENCHMARK FIELD: a field of the first iteration run of a benchmark
# whose name starts with BENCHMARK; empty when it did not run.
get() {
  local f="$DIR/$1.json"
  [ -s "$f" ] || return 0
  jq -r --arg n "$2" --arg c "$3" \
    '[.benchmarks[] | select(.run_type == "iteration" and (.name | startswith($n)))][0]
     | if . == null or .error_occurred == true then empty else (.[$c] // empty) end' "$f"
}
# err FILE BENCHMARK: why a benchmark was skipped, if it was.
err() {
  local f="$DIR/$1.json"
  [ -s "$f" ] || return 0
  jq -r --arg n "$2" \
    '[.benchmarks[] | select(.name | startswith($n))][0] | select(. != null and .error_occurred == true)
     | .error_message' "$f"
}

# si VALUE [DIGITS]: three significant figures with k/M/G; "-" when empty.
si() {
  awk -v x="${1:-}" 'BEGIN {
    if (x == "") { print "-"; exit }
    s = ""; a = x < 0 ? -x : x
    if (a >= 1e9) { x /= 1e9; s = " G" } else if (a >= 1e6) { x /= 1e6; s = " M" } else if (a >= 1e3) { x /= 1e3; s = " k" }
    a = x < 0 ? -x : x
    printf (a >= 100 ? "%.0f%s\n" : a >= 10 ? "%.1f%s\n" : "%.2f%s\n"), x, s
  }'
}
# fix VALUE DECIMALS [SCALE]: VALUE/SCALE with fixed decimals; "-" when empty.
fix() {
  awk -v x="${1:-}" -v d="$2" -v k="${3:-1}" 'BEGIN { if (x == "") print "-"; else printf "%.*f\n", d, x / k }'
}

# ---- the machine ----------------------------------------------------------------------------
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
[ -n "$cpu" ] || cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
family=$(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo | head -1)
model=$(sed -n 's/^model[[:space:]]*: //p' /proc/cpuinfo | head -1)
[ -z "$family" ] || cpu="$cpu (family $family, model $model)"
mhz=$(jq -r '.context.mhz_per_cpu // empty' "$DIR"/bench_*.json 2>/dev/null | head -1)
hyper=$(lscpu 2>/dev/null | sed -n 's/^Hypervisor vendor: *//p' | head -1)
if grep -qw hypervisor /proc/cpuinfo; then virt="virtual machine${hyper:+ ($hyper)}"; else virt="bare metal"; fi
cores=$(nproc)
sockets=$(lscpu 2>/dev/null | sed -n 's/^Socket(s): *//p' | head -1)
tpc=$(lscpu 2>/dev/null | sed -n 's/^Thread(s) per core: *//p' | head -1)
mem=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
kernel=$(uname -r)
debian=$(cat /etc/debian_version 2>/dev/null || echo unknown)
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/CMakeCache.txt 2>/dev/null | head -1)
cxxv=$("${cxx:-c++}" --version 2>/dev/null | head -1)
btype=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/CMakeCache.txt 2>/dev/null | head -1)
pcapv=$(dpkg-query -W -f='${Version}' libpcap0.8 2>/dev/null || true)
[ -n "$pcapv" ] || pcapv=$(dpkg-query -W -f='${Version}' libpcap0.8t64 2>/dev/null || echo unknown)
tsharkv=$(tshark --version 2>/dev/null | head -1 | awk '{ print $3 }' || true)
when=$(jq -r '.context.date // empty' "$DIR"/bench_cassa.json 2>/dev/null || true)
loadStart=$(sed 's/.*load average: //' "$DIR/load-start" 2>/dev/null || echo unknown)
loadEnd=$(sed 's/.*load average: //' "$DIR/load-end" 2>/dev/null || echo unknown)
loadRoad=$(jq -r '.context.load_avg | map(. * 100 | round / 100) | join(", ")' "$DIR/bench_cassa.json" 2>/dev/null || echo unknown)

echo
echo "== Benchmark summary ($DIR)"
echo "Machine:   $cpu${mhz:+, $mhz MHz}, $virt"
echo "           $cores logical CPUs (${sockets:-?} socket(s), ${tpc:-?} thread(s) per core), $mem memory"
echo "System:    Linux $kernel, Debian $debian, libpcap $pcapv, tshark ${tsharkv:-not installed}"
echo "Compiler:  ${cxxv:-unknown}, $btype"
echo "Run:       ${when:-unknown}; load average (1, 5, 15 min) $loadStart at the start,"
echo "           $loadRoad when the main-road program started, $loadEnd at the end"

# ---- the main road --------------------------------------------------------------------------
C=bench_cassa
packets=$(get $C BM_MainRoadSync/ packets)
[ -n "$packets" ] || packets=$(get $C BM_MainRoadVsTshark packets)
vsEvents=$(get $C BM_MainRoadVsTshark events)
echo
echo "Main road over cqltrace-v3-load.pcap repeated 36 times ($(fix "$packets" 0) packets, $(fix "$vsEvents" 0) query events a pass)"
printf '  %-40s %12s %12s %14s\n' "" "packets/s" "events/s" "ratio"
ofbare() { local v; v=$(fix "$1" 3); if [ "$v" = - ]; then echo -; else echo "$v of bare"; fi; }
row() { printf '  %-40s %12s %12s %14s\n' "$1" "$2" "$3" "$4"; }
row "main road, sync mode" "$(si "$(get $C BM_MainRoadSync/ packets/s)")" \
  "$(si "$(get $C BM_MainRoadSync/ events/s)")" "$(ofbare "$(get $C BM_MainRoadSync/ road_vs_bare)")"
row "main road, sync mode, query text kept" "$(si "$(get $C BM_MainRoadSyncWithText packets/s)")" \
  "$(si "$(get $C BM_MainRoadSyncWithText events/s)")" "$(ofbare "$(get $C BM_MainRoadSyncWithText road_vs_bare)")"
row "main road, async mode" "$(si "$(get $C BM_MainRoadAsync packets/s)")" \
  "$(si "$(get $C BM_MainRoadAsync events/s)")" "$(ofbare "$(get $C BM_MainRoadAsync road_vs_bare)")"
row "bare libpcap loop (beside sync mode)" "$(si "$(get $C BM_MainRoadSync/ bare_packets/s)")" "-" "1"
row "main road, sync mode (beside tshark)" "$(si "$(get $C BM_MainRoadVsTshark packets/s)")" \
  "$(si "$(get $C BM_MainRoadVsTshark events/s)")" "$(fix "$(get $C BM_MainRoadVsTshark road_vs_tshark)" 1)x tshark"
row "tshark CQL dissector (CQL frames/s)" "$(si "$(get $C BM_MainRoadVsTshark tshark_packets/s)")" \
  "$(si "$(get $C BM_MainRoadVsTshark tshark_cql_frames/s)")" "1"
vsCpu=$(get $C BM_MainRoadVsTshark road_vs_tshark_cpu)
[ -z "$vsCpu" ] || echo "  CPU seconds a pass: main road $(fix "$(get $C BM_MainRoadVsTshark cpu_s)" 3) (over its threads)," \
  "tshark $(fix "$(get $C BM_MainRoadVsTshark tshark_cpu_s)" 3): $(fix "$vsCpu" 1)x less CPU"
why=$(err $C BM_MainRoadVsTshark)
[ -z "$why" ] || echo "  (tshark comparison skipped: $why)"

# ---- digest and memory ----------------------------------------------------------------------
D=bench_digest
echo
echo "Digest (one thread)"
printf '  %-40s %12s %12s\n' "" "MB/s" "digests/s"
printf '  %-40s %12s %12s\n' "the captures' $(fix "$(get $D BM_CaptureQueries queries)" 0) query texts (avg $(fix "$(get $D BM_CaptureQueries avg_len)" 0) B)" \
  "$(fix "$(get $D BM_CaptureQueries bytes_per_second)" 0 1e6)" "$(si "$(get $D BM_CaptureQueries items_per_second)")"
printf '  %-40s %12s %12s\n' "a 2 KiB query (max-digest-length 2048)" \
  "$(fix "$(get $D BM_Synthetic2K/2048 bytes_per_second)" 0 1e6)" "$(si "$(get $D BM_Synthetic2K/2048 items_per_second)")"
printf '  %-40s %12s %12s\n' "a 20 KiB query (no length limit)" \
  "$(fix "$(get $D BM_Synthetic20K/2147483583 bytes_per_second)" 0 1e6)" \
  "$(si "$(get $D BM_Synthetic20K/2147483583 items_per_second)")"

echo
echo "Memory (a fresh process running the whole road)"
echo "  8,000 open connections: peak RSS $(fix "$(get $C BM_PeakRss8000Connections peak_rss_MiB)" 1) MiB" \
  "($(fix "$(get $C BM_PeakRss8000Connections start_rss_MiB)" 1) MiB before the capture)," \
  "$(fix "$(get $C BM_PeakRss8000Connections peak_threads)" 0) threads at most"
why=$(err $C BM_PeakRss8000Connections)
[ -z "$why" ] || echo "  (skipped: $why)"
