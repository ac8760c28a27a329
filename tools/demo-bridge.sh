#!/usr/bin/env bash
# make demo-bridge: two machines in one, joined by vekipc-bridge over a nats-server started here
# on a free port of 127.0.0.1. Machine b serves 'greeter'; a host on machine a asks it as
# 'greeter@b', then greeter is killed and the stand-in on a goes with it. Whatever it starts it
# ends again by pid, also when a step fails or it is interrupted.
set -euo pipefail

build=${1:-build/demo}
vekipc=$build/tools/vekipc
bridge=$build/tools/bridge/vekipc-bridge
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
for program in "$vekipc" "$bridge" "$nats_server"; do
    if [ ! -x "$program" ]; then
        echo "demo-bridge: $program is missing (make demo-bridge builds it and installs libnats-dev, nats-server)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vekipc-demo-bridge.XXXXXX")
started=()
finish() {
    local status=$?
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
    if [ "$status" -ne 0 ]; then echo "demo-bridge: stopped early (status $status); everything it started is ended" >&2; fi
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { echo; printf '%s\n' "$@"; }
on() { # on MACHINE COMMAND...: runs a command in that machine's namespace
    local machine=$1
    shift
    echo "  [$machine] \$ ${*##*/}"
    VEKIPC_NAMESPACE=$work/$machine "$@"
}
await() { # await SECONDS COMMAND...: until the command succeeds
    local end=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        if [ $SECONDS -ge $end ]; then return 1; fi
        sleep 0.1
    done
}

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=nats://127.0.0.1:$port
say "A NATS server on $url, and a bridge on each machine: b exports greeter, a imports greeter@b."
"$nats_server" -a 127.0.0.1 -p "$port" >"$work/nats.log" 2>&1 &
started+=($!)
await 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
VEKIPC_NAMESPACE=$work/b "$bridge" --name b --nats "$url" --export greeter >"$work/b.log" 2>&1 &
started+=($!)
VEKIPC_NAMESPACE=$work/a "$bridge" --name a --nats "$url" --import greeter@b >"$work/a.log" 2>&1 &
started+=($!)

say "On b, greeter answers every request with its payload:"
echo "  [b] \$ vekipc echo greeter &"
VEKIPC_NAMESPACE=$work/b "$vekipc" echo greeter >"$work/greeter.log" 2>&1 &
greeter=$!
disown "$greeter" # killed below on purpose, without the shell's word about it
started+=("$greeter")
await 20 env VEKIPC_NAMESPACE="$work/a" "$vekipc" alive -q greeter@b

say "On a, greeter@b runs as a stand-in, and a request to it crosses the bridges:"
on a "$vekipc" list
on a "$vekipc" request greeter@b 1 "hello from a"
echo
on a "$vekipc" ping greeter@b --count 5 --interval 0 -q

say "b sees a's client as me@a while it runs, a name its answers route back by:"
echo "  [a] \$ vekipc ping greeter@b --name me --count 0 --interval 500 -q &"
VEKIPC_NAMESPACE=$work/a "$vekipc" ping greeter@b --name me --count 0 --interval 500 -q >/dev/null 2>&1 &
started+=($!)
await 10 bash -c "VEKIPC_NAMESPACE=$work/b $vekipc list | grep -q '^me@a'"
on b "$vekipc" list

say "greeter is killed on b; its stand-in on a goes too, so a's hosts get their disconnect notices:"
kill -9 "$greeter"
start=$SECONDS
await 10 bash -c "! VEKIPC_NAMESPACE=$work/a $vekipc alive -q greeter@b"
on a "$vekipc" alive greeter@b || true
echo "(gone within $((SECONDS - start + 1)) s)"

say "What each bridge forwarded, dropped and holds, per remote endpoint (SIGUSR1; --json too):"
kill -USR1 "${started[1]}" "${started[2]}"
sleep 0.3
sed 's/^/  /' "$work/a.log" "$work/b.log" | grep -v ': ready$' || true
