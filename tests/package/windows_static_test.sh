#!/usr/bin/env bash
# The static library on Windows, under Wine (run inside scripts/wine-run.sh): a parent project
# takes vekIPC in with BUILD_SHARED_LIBS off, cross-built for BUILD's target; its hello.exe
# and hello_cpp.exe need no vekIPC.dll and answer each other, and a host that returns from main
# right after its sends still delivers them all to the DLL build's vekipc.exe.
#   windows_static_test.sh SOURCE_DIR TOOLCHAIN_FILE SCRATCH_DIR VEKIPC_EXE
set -euo pipefail

source=$1 toolchain=$2 scratch=$3 vekipc=$4
started=()
finish() {
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap finish EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
wait_for() {
    for _ in $(seq 300); do
        if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    fail "no '$2' in $1: $(cat "$1")"
}

rm -rf "$scratch"
mkdir -p "$scratch"
build=$scratch/parent
cmake -S "$source/tests/package/subdirectory" -B "$build" -G Ninja -DVEKIPC_SOURCE="$source" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_SHARED_LIBS=OFF >"$scratch/build.log" ||
    fail "the static parent does not configure: $(tail -5 "$scratch/build.log")"
cmake --build "$build" >>"$scratch/build.log" || fail "the static parent does not build: $(tail -5 "$scratch/build.log")"
[ -f "$build/vekIPC/libvekIPC.a" ] || fail "no libvekIPC.a"
[ ! -e "$build/vekIPC/vekIPC.dll" ] || fail "a static build made vekIPC.dll"
machine=$(basename "$toolchain" .cmake)
machine=${machine#mingw-}
for program in hello send_and_quit; do
    if "$machine-w64-mingw32-objdump" -p "$build/$program.exe" | grep -qi 'DLL Name: vekIPC'; then
        fail "$program.exe imports from vekIPC.dll"
    fi
done

server=wstatic$$
wine "$build/hello.exe" serve "$server" >"$scratch/server.log" 2>&1 &
started+=($!)
server_pid=$!
wait_for "$scratch/server.log" "serving on channel 1"
[ "$(timeout 60 wine "$build/hello_cpp.exe" ask "wclient$$" "$server" world | tr -d '\r')" = "hello, world" ] ||
    fail "hello_cpp.exe got no answer from hello.exe"
wait "$server_pid" || fail "hello.exe failed"

sink=wsink$$ count=1000
wine "$vekipc" listen "$sink" --channel 1 --count $count --json >"$scratch/sink.out" 2>"$scratch/sink.err" &
sink_pid=$!
started+=($sink_pid)
wait_for "$scratch/sink.err" "Ctrl-C stops"
timeout 60 wine "$build/send_and_quit.exe" "wquit$$" "$sink" $count 1000 || fail "send_and_quit.exe failed"
timeout 60 tail --pid="$sink_pid" -f /dev/null || fail "$(grep -c '"packet"' "$scratch/sink.out") of $count came"
[ "$(grep -c '"packet"' "$scratch/sink.out")" = $count ] || fail "messages were lost at exit"
echo "windows static test ($machine): the static library serves, answers and delivers at exit"
