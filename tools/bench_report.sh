#!/usr/bin/env bash
# The summary of a benchmark run: reads the JSON results that ./dev bench
# wrote to DIR (default build/bench-results) and prints the machine; the CPU
# per packet of the sync, auto and async roads and of the shipped agent with
# its peers over a driver's traffic, each as a ratio to a bare libpcap read
# measured beside it, with their spread; the main road over the real
# client's capture and the references beside it; the digest; the memory of
# the shipped agent and of the road with 8,000 and 100,000 connections; and
# the shipped agent's live capture at rising rates beside tcpdump, on quiet
# and on busy processors. Each part names the command that remakes it. Run
# alone, it summarises the last run again.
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

# agg FILE PREFIX STAT FIELD: a field of the aggregate STAT (median, min,
# max) of the repeated benchmark whose run name starts with PREFIX.
agg() {
  local f="$DIR/$1.json"
  [ -s "$f" ] || return 0
  jq -r --arg n "$2" --arg a "$3" --arg c "$4" \
    '[.benchmarks[] | select(.run_type == "aggregate" and .aggregate_name == $a and (.run_name | startswith($n)))][0]
     | if . == null then empty else (.[$c] // empty) end' "$f"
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

# spread FILE PREFIX FIELD DECIMALS [SCALE]: "median [min-max]" of a
# repeated benchmark's field, fixed decimals; "-" when it did not run.
spread() {
  local m lo hi
  m=$(agg "$1" "$2" median "$3")
  [ -n "$m" ] || { echo -; return; }
  lo=$(agg "$1" "$2" min "$3")
  hi=$(agg "$1" "$2" max "$3")
  echo "$(fix "$m" "$4" "${5:-1}") [$(fix "$lo" "$4" "${5:-1}")-$(fix "$hi" "$4" "${5:-1}")]"
}
# ratio A B DECIMALS: A/B; "-" when either is empty.
ratio() {
  awk -v a="${1:-}" -v b="${2:-}" -v d="$3" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.*f\n", d, a / b }'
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
took=$(awk -v a="$(cat "$DIR/time-start" 2>/dev/null)" -v b="$(cat "$DIR/time-end" 2>/dev/null)" \
  'BEGIN { if (a != "" && b != "") printf "%d s", b - a; else print "unknown" }')
echo "Run:       ${when:-unknown}, $took of benchmark programs; load average (1, 5, 15 min) $loadStart"
echo "           at the start, $loadRoad when the main-road program started, $loadEnd at the end"

# ---- CPU per packet over a driver's traffic --------------------------------------------------
R=bench_road
roadPackets=$(agg $R BM_Road/sync/ median packets)
roadEvents=$(agg $R BM_Road/sync/ median events)
echo
echo "CPU per packet over a driver's pipelined traffic: $(fix "$roadPackets" 0) packets, $(fix "$roadEvents" 0) requests"
echo "(8 connections; QUERY, PREPARE, EXECUTE; crossing segments), user + system CPU of every thread, each beside a"
echo "bare libpcap read of the same file in the same repetition; median [smallest-largest] of the repetitions."
echo "The modes are the road in this program (capture file, sniffer, decoder, fan-out, metrics task); the full"
echo "path is the shipped agent, a process of its own, with its peers"
printf '  %-34s %22s %19s %9s %8s %8s\n' "" "CPU µs/packet" "x bare read" "events/s" "allocs" "ctxsw"
printf '  %-34s %22s %19s %9s %8s %8s\n' "" "" "" "" "/event" "/event"
roadRow() { # label PREFIX
  local why; why=$(err $R "$2")
  if [ -n "$why" ]; then
    printf '  %-34s (skipped: %s)\n' "$1" "$why"
    return
  fi
  printf '  %-34s %22s %19s %9s %8s %8s\n' "$1" "$(spread $R "$2" cpu_us_per_packet 3)" "$(spread $R "$2" cpu_vs_bare 1)" \
    "$(si "$(agg $R "$2" median events/s)")" "$(fix "$(agg $R "$2" median allocs/event)" 3)" \
    "$(fix "$(agg $R "$2" median ctxsw/event)" 4)"
}
printf '  %-34s %22s %19s\n' "bare libpcap read (beside sync)" "$(spread $R BM_Road/sync/ bare_cpu_us_per_packet 3)" "1"
roadRow "sync mode" BM_Road/sync/
roadRow "auto mode" BM_Road/auto/
roadRow "async mode" BM_Road/async/
roadRow "async mode, 4 workers" BM_Road/async_4_workers/
roadRow "sync mode, LZ4 bodies" BM_Road/sync_lz4/
roadRow "full path: the agent and its peers" BM_FullPath/
# Modes side by side through their figures beside the bare read: each is
# measured against a read of the same repetition, which a machine whose speed
# drifts during the run disturbs far less than CPU seconds taken minutes apart.
syncX=$(agg $R BM_Road/sync/ median cpu_vs_bare)
echo "  beside sync (medians of the x bare read figures): async $(ratio "$(agg $R BM_Road/async/ median cpu_vs_bare)" "$syncX" 2);" \
  "async, 4 workers $(ratio "$(agg $R BM_Road/async_4_workers/ median cpu_vs_bare)" "$syncX" 2);" \
  "auto $(ratio "$(agg $R BM_Road/auto/ median cpu_vs_bare)" "$syncX" 2);" \
  "full path $(ratio "$(agg $R BM_FullPath/ median cpu_vs_bare)" "$syncX" 2)"
startCpu=$(agg $R BM_AgentStartAndEnd/ median cpu_s)
echo "  the full path's CPU includes the agent's start and end: $(fix "$startCpu" 1 0.001) ms" \
  "over a capture of one request (median of 3; $(fix "$(agg $R BM_AgentStartAndEnd/ median wall_s)" 1) s of wall time);"
fullCpu=$(agg $R BM_FullPath/ median cpu_s)
fullBare=$(awk -v u="$(agg $R BM_FullPath/ median bare_cpu_us_per_packet)" -v n="$(agg $R BM_FullPath/ median packets)" \
  'BEGIN { if (u != "" && n != "") print u * n / 1e6 }')
steady=$(awk -v f="$fullCpu" -v s="$startCpu" 'BEGIN { if (f != "" && s != "") print f - s }')
echo "  without it, the full path's packets cost $(ratio "$steady" "$fullBare" 1) x the bare read (medians)"
echo "  net of start and end in each repetition (median [smallest-largest] of the per-repetition figures): sync" \
  "$(spread $R BM_FullPath/ net_cpu_us_per_packet 3) µs/packet, $(spread $R BM_FullPath/ net_x_bare 1) x the bare read;" \
  "async $(spread $R BM_FullPath/ async_net_x_bare 1) x; async over sync $(spread $R BM_FullPath/ async_over_sync 2)"
refX=$(agg $R BM_FullPath/ median reference_net_x_bare)
[ -z "$refX" ] || echo "  the reference (QX_BENCH_REFERENCE_AGENT), sync, the same way in the same repetitions:" \
  "$(spread $R BM_FullPath/ reference_net_x_bare 1) x the bare read; this build over the reference" \
  "$(spread $R BM_FullPath/ net_over_reference 2)"
echo "  remake: build/bench/bench_road --benchmark_filter='BM_Road/sync/'  (auto/, async/, async_4_workers/, sync_lz4/, BM_FullPath,"
echo "          BM_AgentStartAndEnd); one pass by hand: bench_road --qx-write-capture driver F; bench_road --qx-road sync F [passes]"

# ---- the main road --------------------------------------------------------------------------
C=bench_cassa
packets=$(get $C BM_MainRoadSync/ packets)
[ -n "$packets" ] || packets=$(get $C BM_MainRoadVsTshark packets)
vsEvents=$(get $C BM_MainRoadVsTshark events)
echo
echo "Main road over the real client's cqltrace-v3-load.pcap repeated 36 times ($(fix "$packets" 0) packets a pass)"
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
echo "  remake: build/bench/bench_cassa --benchmark_filter='BM_MainRoad'  (QX_BENCH_TSHARK=1 for the tshark row)"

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

echo "  remake: build/bench/bench_digest"

echo
echo "Memory of the shipped agent with its peers over a capture file of open connections, each with a half-sent"
echo "request; its peak resident size read every millisecond while it runs, median [smallest-largest] of 3"
A=BM_AgentPeakMemory
for n in 8000 100000; do
  why=$(err $R $A/$n/)
  if [ -n "$why" ]; then
    echo "  $n open connections: (skipped: $why)"
    continue
  fi
  maxconn="max-conn 8000, its default"
  [ $n = 8000 ] || maxconn="max-conn $n"
  echo "  $(fix $n 0) open connections ($maxconn): peak RSS $(spread $R $A/$n/ peak_rss_MiB 1) MiB," \
    "$(fix "$(agg $R $A/$n/ median cpu_us_per_connection)" 1) µs of CPU a connection"
done
echo "  remake: build/bench/bench_road --benchmark_filter='BM_AgentPeakMemory'"
echo
echo "Memory of the road alone (a fresh process running it, no peers; max-conn 8000)"
echo "  8,000 open connections: peak RSS $(fix "$(get $C BM_PeakRss8000Connections peak_rss_MiB)" 1) MiB" \
  "($(fix "$(get $C BM_PeakRss8000Connections start_rss_MiB)" 1) MiB before the capture)," \
  "$(fix "$(get $C BM_PeakRss8000Connections peak_threads)" 0) threads at most"
why=$(err $C BM_PeakRss8000Connections)
[ -z "$why" ] || echo "  (skipped: $why)"
for m in 0 1; do
  mode=sync
  [ $m = 0 ] || mode=async
  echo "  100,000 open connections, $mode mode: peak RSS $(fix "$(get $C BM_PeakRss100000Connections/$m/ peak_rss_MiB)" 1) MiB," \
    "$(fix "$(get $C BM_PeakRss100000Connections/$m/ cpu_us_per_connection)" 1) µs of CPU a connection," \
    "$(fix "$(get $C BM_PeakRss100000Connections/$m/ peak_threads)" 0) threads at most"
  why=$(err $C BM_PeakRss100000Connections/$m/)
  [ -z "$why" ] || echo "  (skipped: $why)"
done
echo "  remake: build/bench/bench_cassa --benchmark_filter='BM_PeakRss'"

# ---- live capture ---------------------------------------------------------------------------
L=bench_live
# highest PREFIX COMPETITION: the highest rate step up to which no repetition of any step dropped a packet.
highest() {
  local best="none" rate m
  for rate in $rates; do
    m=$(agg $L "$1/competition:$2/rate:$rate/" max dropped)
    [ -n "$m" ] || break
    awk -v x="$m" 'BEGIN { exit !(x == 0) }' || break
    best=$(si "$rate")
  done
  echo "$best"
}
rates="250000 500000 750000 1000000 1500000"
reference=$(jq -r '[.benchmarks[] | select(.name | startswith("BM_LiveReference"))] | length' "$DIR/$L.json" 2>/dev/null || echo 0)
echo
echo "Live capture on a veth pair (the shipped agent): the driver traffic replayed for 1 s at each rate, the agent"
echo "with its defaults beside tcpdump -i DEV -n -B 8192 -s 65552 -w /dev/null FILTER (the agent's buffer, snap"
echo "length and filter), each alone; packets the kernel dropped for each (libpcap's counts; the agent's through its"
echo "own figures) and CPU per packet taken in, median [smallest-largest] of 5 repetitions"
why=$(err $L BM_LiveAgent/)
if [ ! -s "$DIR/$L.json" ]; then
  echo "  (not run)"
elif [ -n "$why" ]; then
  echo "  (skipped: $why)"
else
  for comp in 0 1 2; do
    case $comp in
      0) echo "  quiet: nothing else runs" ;;
      1) echo "  busy: a busy loop on every processor (as on a database host whose every processor is busy)" ;;
      2) echo "  capture processor busy: one busy loop on the processor where the capturing thread last ran" ;;
    esac
    printf '    %-9s %16s %24s %20s %24s %8s' "packets/s" "sent/s (agent," "dropped for the agent" "agent CPU µs/packet" \
      "dropped for tcpdump" "tcpdump"
    [ "$reference" = 0 ] || printf ' %24s' "dropped for the"
    printf '\n    %-9s %16s %24s %20s %24s %8s' "" "tcpdump)" "%" "" "%" "µs/pkt"
    [ "$reference" = 0 ] && echo || printf ' %24s\n' "reference, %"
    for rate in $rates; do
      a=BM_LiveAgent/competition:$comp/rate:$rate/
      t=BM_LiveTcpdump/competition:$comp/rate:$rate/
      r=BM_LiveReference/competition:$comp/rate:$rate/
      printf '    %-9s %16s %24s %20s %24s %8s' "$(si $rate)" \
        "$(si "$(agg $L "$a" median sent_pps)"), $(si "$(agg $L "$t" median sent_pps)")" \
        "$(spread $L "$a" dropped_pct 1)" "$(spread $L "$a" cpu_us_per_packet 2)" \
        "$(spread $L "$t" dropped_pct 1)" "$(fix "$(agg $L "$t" median cpu_us_per_packet)" 2)"
      [ "$reference" = 0 ] && echo || printf ' %24s\n' "$(spread $L "$r" dropped_pct 1)"
    done
    line="    no drop in any repetition up to: the agent $(highest BM_LiveAgent $comp), tcpdump $(highest BM_LiveTcpdump $comp)"
    [ "$reference" = 0 ] || line="$line, the reference $(highest BM_LiveReference $comp)"
    echo "$line"
  done
  [ "$reference" = 0 ] || echo "  the reference: the build named by QX_BENCH_REFERENCE_AGENT, measured the same way in the same run"
fi
echo "  remake: build/bench/bench_live --benchmark_filter='BM_Live(Agent|Tcpdump|Reference)/'  (as root, where unshare -n"
echo "          is allowed; about 7 minutes; QX_BENCH_REFERENCE_AGENT=/path/to/another/qx-cassa-query adds that build"
echo "          beside this one, 6 more)"

echo
echo "The agent beside tcpdump on the same processors: in each repetition the agent alone, tcpdump alone, then both"
echo "capturing at once, the driver traffic replayed for 1 s; packets dropped for each in %, CPU per packet taken in"
echo "of every thread of each (schedstat), and the agent's CPU per packet over tcpdump's in each repetition;"
echo "median [smallest-largest] of 3 repetitions"
why=$(err $L BM_LiveBeside/)
besideRef=$(jq -r '[.benchmarks[] | select(.name | startswith("BM_LiveBesideReference"))] | length' "$DIR/$L.json" 2>/dev/null || echo 0)
if [ ! -s "$DIR/$L.json" ] || [ -z "$(agg $L BM_LiveBeside/ median rate)$why" ]; then
  echo "  (not run)"
elif [ -n "$why" ]; then
  echo "  (skipped: $why)"
else
  for build in BM_LiveBeside BM_LiveBesideReference; do
    if [ "$build" = BM_LiveBesideReference ]; then
      [ "$besideRef" != 0 ] || continue
      echo "  the reference (QX_BENCH_REFERENCE_AGENT), the same way in the same run:"
    fi
    printf '    %-36s %-17s %-17s %-17s %-17s %-17s %-17s %-15s\n' "setting, packets/s" "agent alone %" \
      "tcpdump alone %" "agent beside %" "tcpdump beside %" "agent µs/pkt" "tcpdump µs/pkt" "CPU ratio"
    for c in 0/rate:500000 0/rate:1000000 1/rate:1000000 2/rate:500000 3/rate:1000000; do
      p=$build/setting:$c/
      case ${c%%/*} in
        0) name="4 processors" ;;
        1) name="2 processors" ;;
        2) name="every processor busy" ;;
        3) name="one busy connection, 4 proc." ;;
      esac
      printf '    %-36s %-17s %-17s %-17s %-17s %-17s %-17s %-15s\n' "$name, $(si "${c##*:}")" \
        "$(spread $L "$p" agent_dropped_pct_alone 1)" "$(spread $L "$p" tcpdump_dropped_pct_alone 1)" \
        "$(spread $L "$p" agent_dropped_pct 1)" "$(spread $L "$p" tcpdump_dropped_pct 1)" \
        "$(spread $L "$p" agent_us 2)" "$(spread $L "$p" tcpdump_us 2)" "$(spread $L "$p" cpu_ratio 1)"
    done
  done
  echo "  the agent's CPU is net of what it costs idle (measured for 2 s at its start: $(fix "$(agg $L BM_LiveBeside/ median agent_idle_ms_per_s)" 1) ms a second);"
  echo "  the CPU columns and the ratio are those of both capturing at once; alone, the ratio is (medians):"
  for build in BM_LiveBeside BM_LiveBesideReference; do
    [ "$build" = BM_LiveBeside ] || [ "$besideRef" != 0 ] || continue
    line="    $([ "$build" = BM_LiveBeside ] && echo "this build" || echo "the reference"):"
    for c in 0/rate:500000 0/rate:1000000 1/rate:1000000 2/rate:500000 3/rate:1000000; do
      line="$line $(fix "$(agg $L "$build/setting:$c/" median cpu_ratio_alone)" 1)"
    done
    echo "$line (in the order of the rows)"
  done
fi
echo "  remake: build/bench/bench_live --benchmark_filter='BM_LiveBeside'  (as root; about 3 minutes, 3 more with"
echo "          QX_BENCH_REFERENCE_AGENT)"
