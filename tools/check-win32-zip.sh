#!/usr/bin/env bash
# Checks the Windows zip: unpacked into a scratch folder it holds the DLL, its import library,
# the header and the tool, and the tool from the zip finds the DLL from the zip and does a round
# trip under Wine. Runs inside scripts/wine-run.sh.
#   check-win32-zip.sh ZIP FOLDER
set -euo pipefail

zip=$(realpath "$1") folder=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vekipc-zip.XXXXXX")
echo_pid=
finish() {
    if [ -n "$echo_pid" ]; then kill -KILL "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap finish EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

(cd "$scratch" && cmake -E tar xf "$zip")
root=$scratch/$folder
for file in bin/vekIPC.dll lib/libvekIPC.dll.a include/vekIPC.h bin/vekipc.exe \
    lib/cmake/vekIPC/vekIPCConfig.cmake lib/pkgconfig/vekIPC.pc; do
    [ -f "$root/$file" ] || fail "the zip has no $file"
done

name=zipcheck$$
wine "$root/bin/vekipc.exe" echo "$name" >"$scratch/echo.log" 2>&1 &
echo_pid=$!
for _ in $(seq 200); do
    if grep -qF "Ctrl-C stops" "$scratch/echo.log"; then break; fi
    sleep 0.1
done
answer=$(timeout 60 wine "$root/bin/vekipc.exe" request "$name" 1 "from the zip")
[ "$answer" = "from the zip" ] || fail "the zipped tool got '$answer' back; its echo said: $(cat "$scratch/echo.log")"
echo "$zip: complete, and its vekipc.exe does a round trip"
