#!/usr/bin/env bash
# Checks the Windows zip as a Windows user gets it, under Wine (run inside scripts/wine-run.sh):
# unpacked into a scratch folder it holds the DLL, both import libraries, the .def, the headers,
# the tool, the README and the LICENSE; the DLL exports exactly the plain names of the .def and
# it and the tool are stripped; a host linked MSVC-style against the zip's vekIPC.lib (clang
# with an MSVC target and lld-link, no MSVC runtime) runs; the tool from the zip finds the DLL
# from the zip and does a round trip; and Ctrl-C (which Wine turns a SIGINT into) ends each
# kind of command through its clean-up.
#   check-windows-package.sh ZIP FOLDER [--no-interrupt]
set -euo pipefail

zip=$(realpath "$1") folder=$2 interrupts=${3:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vekipc-zip.XXXXXX")
started=()
finish() {
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap finish EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

(cd "$scratch" && cmake -E tar xf "$zip")
root=$scratch/$folder
for file in bin/vekIPC.dll lib/libvekIPC.dll.a lib/vekIPC.lib lib/vekIPC.def include/vekIPC.h include/vekIPC.hpp \
    bin/vekipc.exe lib/cmake/vekIPC/vekIPCConfig.cmake lib/pkgconfig/vekIPC.pc README.txt LICENSE \
    share/doc/vekIPC/api.md; do
    [ -f "$root/$file" ] || fail "the zip has no $file"
done
vekipc=$root/bin/vekipc.exe
case $folder in
*-win64) machine=x86_64 ;;
*) machine=i686 ;;
esac

# The export table holds the .def's names as they stand: no @N, no leading underscore.
exports=$("$machine-w64-mingw32-objdump" -p "$root/bin/vekIPC.dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && /^\t\[/ { print $NF } table && /^$/ { table = 0 }' | sort)
listed=$(awk 'NR > 2 && NF { print $1 }' "$root/lib/vekIPC.def" | sort)
[ -n "$exports" ] || fail "found no export table in vekIPC.dll"
[ "$exports" = "$listed" ] || fail "vekIPC.dll exports other names than vekIPC.def: $(diff <(echo "$exports") <(echo "$listed") | tr '\n' ' ')"
for binary in bin/vekIPC.dll bin/vekipc.exe; do
    if "$machine-w64-mingw32-objdump" -h "$root/$binary" | grep -q '\.debug_'; then fail "$binary is not stripped"; fi
done

# An MSVC-style host: the header alone (freestanding, so no MSVC headers are needed), the zip's
# .lib, its own entry point instead of a C runtime, and stdcall as the default convention on
# 32-bit (-mrtd, MSVC's /Gz), which only the header's pinned __cdecl makes agree with the DLL.
host=$scratch/msvc-host
mkdir -p "$host"
host_flags=()
if [ "$machine" = i686 ]; then host_flags+=(-mrtd); fi
clang --target="$machine-pc-windows-msvc" -ffreestanding -fno-builtin -Wall -Werror "${host_flags[@]}" \
    -I "$root/include" -c "$(dirname "$0")/../tests/package/msvc_host.c" -o "$host/host.obj" ||
    fail "the header does not compile as MSVC C"
lld-link /nologo /entry:HostEntry /subsystem:console /nodefaultlib "$host/host.obj" "$root/lib/vekIPC.lib" \
    /out:"$host/host.exe" || fail "lld-link does not link against lib/vekIPC.lib"
cp "$root/bin/vekIPC.dll" "$host/"
status=0
(cd "$host" && timeout 60 wine ./host.exe) || status=$?
[ "$status" = 0 ] || fail "the MSVC-linked host ended with status $status"

# Starts a vekipc command in the background; its process id lands in $last.
start() {
    local log=$1
    shift
    wine "$vekipc" "$@" >"$scratch/$log.out" 2>"$scratch/$log.err" &
    last=$!
    started+=("$last")
}
# Waits at most 20 seconds for text in a file.
wait_for() {
    for _ in $(seq 200); do
        if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    fail "no '$2' in $1: $(cat "$1")"
}
# Interrupts a command and checks the status it ends with, at most 20 seconds later.
interrupt() {
    local pid=$1 expected=$2 what=$3 status=0
    kill -INT "$pid"
    for _ in $(seq 200); do
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        sleep 0.1
    done
    wait "$pid" || status=$?
    [ "$status" = "$expected" ] || fail "$what ended with status $status after Ctrl-C, not $expected"
}

echo_name=zipecho$$ mute_name=zipmute$$
start echo echo "$echo_name"
echo_pid=$last
wait_for "$scratch/echo.err" "Ctrl-C stops"
answer=$(timeout 60 wine "$vekipc" request "$echo_name" 1 "from the zip")
[ "$answer" = "from the zip" ] || fail "the zipped tool got '$answer' back"

if [ "$interrupts" = "--no-interrupt" ]; then
    echo "$zip: complete; its vekipc.exe does a round trip"
    exit 0
fi

start mute listen "$mute_name" --channel 1
mute_pid=$last
wait_for "$scratch/mute.err" "Ctrl-C stops"
start request request "$mute_name" 1 "waiting" --timeout 0
request_pid=$last
wait_for "$scratch/mute.out" "request from"
interrupt "$request_pid" 130 "request"
# Ctrl-C may find ping in its pause, in a request or between the two: each run ends through its
# summary with status 0. Back to back, the moment between the two is the likeliest.
for interval in 20 0 0 1 0 5; do
    start ping ping "$echo_name" --count 0 --interval "$interval"
    ping_pid=$last
    wait_for "$scratch/ping.out" "bytes from"
    interrupt "$ping_pid" 0 "ping --interval $interval"
    grep -qF "ping statistics" "$scratch/ping.out" || fail "ping --interval $interval printed no summary after Ctrl-C"
done
interrupt "$mute_pid" 0 "listen"
interrupt "$echo_pid" 0 "echo"
for name in "$echo_name" "$mute_name"; do
    if wine "$vekipc" alive -q "$name"; then fail "$name still runs after Ctrl-C"; fi
done
echo "$zip: complete; its vekipc.exe does a round trip and cleans up after Ctrl-C"
