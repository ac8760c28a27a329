#!/usr/bin/env bash
# make demo: processes talking through vekIPC, driven with the vekipc tool and told in plain
# words. Whatever it starts it ends again, also when a step fails or it is interrupted, and its
# endpoints live in a namespace directory of their own that goes with it.
set -euo pipefail

build=${1:-build/linux}
vekipc=$build/tools/vekipc
if [ ! -x "$vekipc" ]; then
    echo "demo: $vekipc is missing; build it first (make linux)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vekipc-demo.XXXXXX")
export VEKIPC_NAMESPACE=$work/namespace
started=()

finish() {
    local status=$?
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
    if [ "$status" -ne 0 ]; then echo "demo: stopped early (status $status); everything it started is ended" >&2; fi
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each argument a line of explanation, in bold on a terminal.
bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
say() {
    echo
    for line in "$@"; do printf '%s%s%s\n' "$bold" "$line" "$plain"; done
}
# A command line as it would be typed: words with blanks or quotes in single quotes.
shown() {
    local text=$1 word
    shift
    for word in "$@"; do
        if [[ $word != '&' && ( -z $word || $word =~ [^A-Za-z0-9_./:,=+-] ) ]]; then word="'${word//\'/\'\\\'\'}'"; fi
        text+=" $word"
    done
    printf '$ %s\n' "$text"
}
# Shows a vekipc command, then runs it.
run() {
    shown vekipc "$@"
    "$vekipc" "$@"
}
# Waits, at most 10 seconds, until a background command's log holds the text.
wait_for() {
    local log=$1 text=$2
    for _ in $(seq 100); do
        if grep -qF -- "$text" "$log" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    echo "demo: gave up waiting for '$text' in $log" >&2
    return 1
}
# Waits, at most 10 seconds, for a background command to end by itself.
wait_for_end() {
    local pid=$1
    for _ in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" || true
            return 0
        fi
        sleep 0.1
    done
    echo "demo: process $pid did not end by itself" >&2
    return 1
}

say "vekIPC demo: every command below is a separate process; they talk through shared memory."

say "1. Start an echo endpoint named 'demo-echo' in the background. It answers every request" \
    "   with the request's own payload, on any of its 64 channels."
shown vekipc echo demo-echo '&'
"$vekipc" echo demo-echo >"$work/echo.log" 2>&1 &
echo_pid=$!
started+=("$echo_pid")
wait_for "$work/echo.log" "Ctrl-C stops"
run alive demo-echo

say "2. Send it three requests, on three channels. Each command waits for the response and prints it."
run request demo-echo 1 "hello, vekIPC"
echo
echo "\$ printf 'a payload read from standard input\\n' | vekipc request demo-echo 2 -"
printf 'a payload read from standard input\n' | "$vekipc" request demo-echo 2 -
run request demo-echo 3 --hex "00 ff 10 7f"

say "3. Start a listener on channel 5 that ends after two packets, and send it two plain messages."
shown vekipc listen demo-listen --channel 5 --count 2 '&'
"$vekipc" listen demo-listen --channel 5 --count 2 >"$work/listen.log" 2>&1 &
listen_pid=$!
started+=("$listen_pid")
wait_for "$work/listen.log" "Ctrl-C stops"
run send demo-listen 5 "a plain message"
run send demo-listen 5 --hex 0001020304
wait_for_end "$listen_pid"
echo "The listener printed:"
sed 's/^/    /' "$work/listen.log"

say "4. Time five round trips against the echo endpoint, as ping does, a tenth of a second apart." \
    "   Each request after a pause first wakes the threads on both sides, which slept meanwhile."
run ping demo-echo --count 5 --interval 100
say "   Requests back to back, as when traffic flows, show what the library itself takes:"
run ping demo-echo --count 2000 --interval 0 --quiet
say "   What the echo endpoint counted meanwhile, read by another process without joining it:"
run stats demo-echo

say "5. Ping again without end, and kill the echo process on the way (SIGKILL, as a crash would)." \
    "   The library notices that the peer is gone and tells the pinging channel with a disconnect notice."
shown vekipc ping demo-echo --count 0 --interval 200 '&'
"$vekipc" ping demo-echo --count 0 --interval 200 >"$work/ping.log" 2>&1 &
ping_pid=$!
started+=("$ping_pid")
wait_for "$work/ping.log" "seq=3 "
shown kill -KILL "$echo_pid"
kill -KILL "$echo_pid"
wait "$echo_pid" 2>/dev/null || true
wait_for_end "$ping_pid"
sed 's/^/    /' "$work/ping.log"
run alive demo-echo || true

say "Done. Every process the demo started has ended and its namespace directory is removed."
