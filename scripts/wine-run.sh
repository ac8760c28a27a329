#!/usr/bin/env bash
# Runs a command with a quiet, headless Wine of our own: a private prefix, a persistent wine
# server warmed up first (each program start is then ~50 ms) and stopped again at the end.
set -euo pipefail

prefix=${VEKIPC_WINEPREFIX:-$PWD/build/wineprefix}
mkdir -p "$(dirname "$prefix")"
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export DISPLAY=
export WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"

stop_server() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; }
trap stop_server EXIT

if [ ! -f "$prefix/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wineserver -w
fi
wineserver -p
# Without the warm-up the first program can hang: background Wine processes keep its pipes open.
wineboot </dev/null >/dev/null 2>&1 || true
"$@"
