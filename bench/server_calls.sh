#!/usr/bin/env bash
# Counts the wine-server calls per round trip of each process: vekIPC's ChannelSendRequestSync
# against its echo, and the Windows named pipe's ping-pong, 64 B. Under Wine every kernel call
# is a request to the wine server, so this is the figure that carries over to real Windows,
# where each call costs far less. Each case runs twice (LOW and HIGH round trips) with Wine's
# own trace of server requests; the difference, divided by the extra round trips, leaves out
# start-up and teardown.
#   bench/server_calls.sh BENCH_EXE [LOW HIGH]      (BENCH_EXE: the ipc_bench.exe of make bench-win32)
set -euo pipefail

bench_exe=$1
low=${2:-500}
high=${3:-1500}
prefix=${VEKIPC_WINEPREFIX:-$PWD/build/bench-win32/wineprefix}
export WINEPREFIX=$prefix
trace=$(mktemp)
trap 'rm -f "$trace" "$trace.out" "$trace.err"; wineserver -k >/dev/null 2>&1 || true' EXIT

# Requests per process of one run: each request line names its thread; the replies to
# init_first_thread and init_thread name the thread's process.
count_run() {
    local measure=$1 count=$2
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    WINEDEBUG=-all wineserver -f -p 2>"$trace" &
    local server=$!
    sleep 1  # before any client, which would start a server of its own
    WINEDEBUG=-all wine wineboot </dev/null >/dev/null 2>&1 || true
    WINEDEBUG=+server wine "$bench_exe" --measure "$measure" --out "Z:$trace.out" --size 64 --count "$count" \
        >/dev/null 2>"$trace.err" || true
    wineserver -k >/dev/null 2>&1 || true
    wait "$server" 2>/dev/null || true
    python3 - "$trace" <<'COUNT'
import re, sys
process, calls = {}, {}
for line in open(sys.argv[1], errors="replace"):
    reply = re.match(r"([0-9a-f]+): init_(?:first_)?thread\(\) = 0 \{ pid=([0-9a-f]+)", line)
    if reply:
        process[reply.group(1)] = reply.group(2)
    request = re.match(r"([0-9a-f]+): [a-z_]+\( ", line)
    if request:
        calls[request.group(1)] = calls.get(request.group(1), 0) + 1
total = {}
for thread, n in calls.items():
    if thread in process:
        total[process[thread]] = total.get(process[thread], 0) + n
# The two busiest processes of the run: the measuring one and its peer.
print(" ".join(str(n) for n in sorted(total.values(), reverse=True)[:2]))
COUNT
}

per_trip() {
    local measure=$1 name=$2
    read -r -a at_low <<<"$(count_run "$measure" "$low")"
    read -r -a at_high <<<"$(count_run "$measure" "$high")"
    local trips=$((high - low))
    awk -v name="$name" -v a0="${at_low[0]}" -v a1="${at_low[1]}" -v b0="${at_high[0]}" -v b1="${at_high[1]}" \
        -v trips="$trips" 'BEGIN {
            x = (b0 - a0) / trips; y = (b1 - a1) / trips
            printf "| %s | %.1f | %.1f |\n", name, (x > y ? x : y), (x > y ? y : x)
        }'
}

echo "## Wine-server calls per 64 B round trip, each process ($low and $high round trips)"
echo
echo "| | busier side | other side |"
echo "|---|---:|---:|"
per_trip vekipc_round_trip "vekIPC ChannelSendRequestSync"
per_trip named_pipe_round_trip "Windows named pipe"
