#!/usr/bin/env bash
# Installs what this machine lacks (Debian 12) for one purpose:
#   install-deps.sh demo   what make demo needs: the native tool chain and the tool's headers
#   install-deps.sh bridge what make demo-bridge needs: the demo's, and the NATS client and server
#   install-deps.sh        what make check needs besides: GoogleTest, the MinGW cross
#                          compilers, Wine with its 32-bit part, clang and lld for the MSVC-style
#                          link, pytest for the Python package, what the benchmarks, fuzzers
#                          and soak use, and the NATS client and server of the bridge
set -euo pipefail

purpose=${1:-all}
case $purpose in
demo | bridge | all) ;;
*)
    echo "usage: install-deps.sh [demo|bridge|all]" >&2
    exit 2
    ;;
esac

missing=()
need() { # need PACKAGE TEST-COMMAND...
    local package=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$package")
}

need cmake command -v cmake
need ninja-build command -v ninja
need g++ command -v g++
need libcli11-dev test -f /usr/include/CLI/CLI.hpp
need nlohmann-json3-dev test -f /usr/include/nlohmann/json.hpp

if [ "$purpose" != demo ]; then
    # The bridge to other machines (tools/bridge): the NATS C client, and the server its suite,
    # demo and bench start on 127.0.0.1.
    need libnats-dev test -f /usr/include/nats/nats.h
    need nats-server test -x /usr/sbin/nats-server
fi

if [ "$purpose" = all ]; then
    need googletest test -f /usr/src/googletest/CMakeLists.txt
    need pkgconf command -v pkg-config
    # The Python package's suite: Debian's interpreter with pytest, and venv for its pip install.
    need python3-pytest /usr/bin/python3 -c 'import pytest'
    need python3-venv /usr/bin/python3 -c 'import ensurepip'
    need clang-format-14 command -v clang-format-14
    need g++-mingw-w64-i686 command -v i686-w64-mingw32-g++-posix
    need g++-mingw-w64-x86-64 command -v x86_64-w64-mingw32-g++-posix
    need wine command -v wine
    need wine64 dpkg -s wine64
    need wine32:i386 dpkg -s wine32:i386
    # make bench: Google Benchmark, the alternatives it compares with, and the chart.
    need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
    need libzmq3-dev test -f /usr/include/zmq.h
    need libboost-dev test -f /usr/include/boost/interprocess/ipc/message_queue.hpp
    need gnuplot-nox command -v gnuplot
    # make fuzz and make soak: clang with libFuzzer and the sanitizer runtimes, valgrind's memcheck.
    need clang command -v clang++
    need libclang-rt-14-dev dpkg -s libclang-rt-14-dev
    need valgrind command -v valgrind
    # check-win32-zip: a host linked as MSVC links one, and the import library it links against.
    need lld command -v lld-link
    need llvm command -v llvm-dlltool
fi

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
