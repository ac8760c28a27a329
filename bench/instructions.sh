#!/bin/sh
# Instructions per 64-byte round trip, in each of the two processes, counted by callgrind: a
# figure that does not move with the machine's load, for comparing two builds of the data path.
# Only the library calls of the hosts count: the worker threads' share depends on how valgrind,
# which runs one thread at a time and slowly, times them. On one CPU, where no wait spins (on two
# the receive lead's wait may spin a bounded, adaptive while, one spinner per process), so that
# what is counted is work and not waiting. The cost of start-up and teardown cancels out
# between a short and a long run. Valgrind 3.19 does not know futex_waitv, so a wait on several
# objects takes the library's fallback there: close to, not quite, the native path.
#   bench/instructions.sh [BUILD_DIR [SERVER]]   (default build/bench; SERVER as the echo's
#                                               --server: one, any64 or loop)
set -eu
build=${1:-build/bench}
server=${2:-one}
bench="$build/bench/ipc_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Instructions of the run with $1 timed trips: "driver echo", each its process's total.
count() {
    valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.$1.%p" \
        --toggle-collect=ChannelSendRequestSync --toggle-collect=ChannelWaitForEvent \
        --toggle-collect=ChannelWaitForAny --toggle-collect=ChannelGetRecvPacket --toggle-collect=ChannelSendResponse \
        --toggle-collect=DestroySharePacket \
        "$bench" --measure vekipc_round_trip --out "$work/out" --size 64 --count "$1" --cpus 1 \
        --server "$server" \
        --budget-ms 600000 >/dev/null 2>&1
    # The echo is the process whose command line names its peer role; the order in which the
    # two files were written says nothing.
    driver=0
    echo=0
    for file in "$work"/cg."$1".*; do
        total=$(sed -n 's/^summary: *//p; s/^totals: *//p' "$file" | head -n 1)
        if grep -q "^cmd:.*--peer vekipc_echo" "$file"; then echo=$total; else driver=$total; fi
    done
    echo "$driver $echo"
}

short=$(count 200)
long=$(count 1200)
echo "$short $long" | awk '{
    driver = ($3 - $1) / 1000; echo = ($4 - $2) / 1000
    printf "instructions per round trip: driver %.0f, echo %.0f, both %.0f\n", driver, echo, driver + echo
}'
