#!/usr/bin/env bash
# The package as its users get it. `cmake --install` fills a scratch prefix; then the README's
# example and its C++ port are built against that prefix with CMake (find_package) and with
# pkg-config, and against the source tree taken in by a parent project (add_subdirectory), and
# run, with the installed tool talking to them. The header's version macros, the package's
# version and the soname agree.
#   package_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR C_COMPILER CXX_COMPILER VERSION
set -euo pipefail

build=$1 source=$2 scratch=$3 cc=$4 cxx=$5 version=$6
prefix=$scratch/prefix
rm -rf "$scratch"
mkdir -p "$scratch"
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

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
for file in include/vekIPC.h include/vekIPC.hpp bin/vekipc lib/cmake/vekIPC/vekIPCConfig.cmake \
    lib/cmake/vekIPC/vekIPCConfigVersion.cmake lib/pkgconfig/vekIPC.pc share/doc/vekIPC/examples/hello.c \
    share/doc/vekIPC/examples/hello.cpp share/doc/vekIPC/examples/tally.cpp share/doc/vekIPC/LICENSE \
    share/doc/vekIPC/api.md; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir vekIPC)
[ "$(pkg-config --modversion vekIPC)" = "$version" ] || fail "pkg-config reports version $(pkg-config --modversion vekIPC)"

# The real file carries the full version, the soname link the major one, the link name none.
major=${version%%.*}
[ -f "$libdir/libvekIPC.so.$version" ] || fail "libvekIPC.so.$version is missing"
[ "$(readlink "$libdir/libvekIPC.so.$major")" = "libvekIPC.so.$version" ] || fail "libvekIPC.so.$major is not a link to the library"
[ "$(readlink "$libdir/libvekIPC.so")" = "libvekIPC.so.$major" ] || fail "libvekIPC.so is not a link to the soname"
soname=$(objdump -p "$libdir/libvekIPC.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libvekIPC.so.$major" ] || fail "the library's soname is '$soname'"
# The installed tool must find the installed library, not the one in the build tree.
# (awk reads all of objdump's output: a grep -q that stops early would fail the pipe.)
runpath=$(objdump -p "$prefix/bin/vekipc" | awk '$1 == "RUNPATH" { print $2 }')
[ "$runpath" = '$ORIGIN/../lib' ] || fail "bin/vekipc has RUNPATH '$runpath', not \$ORIGIN/../lib"

# The installed header says the version that the package and the soname say.
cat >"$scratch/version.c" <<'PROGRAM'
#include <stdio.h>
#include "vekIPC.h"
int main(void) {
    printf("%d.%d.%d\n", VEKIPC_VERSION_MAJOR, VEKIPC_VERSION_MINOR, VEKIPC_VERSION_PATCH);
    return 0;
}
PROGRAM
# shellcheck disable=SC2046 # the flags are words
"$cc" $(pkg-config --cflags vekIPC) "$scratch/version.c" -o "$scratch/version"
[ "$("$scratch/version")" = "$version" ] || fail "vekIPC.h says version $("$scratch/version"), the package $version"

# The same example sources, built the ways a host project would.
examples=$prefix/share/doc/vekIPC/examples
cmake -S "$source/tests/package/consumer" -B "$scratch/with-cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DVEKIPC_EXAMPLES="$examples" >"$scratch/with-cmake.log"
cmake --build "$scratch/with-cmake" >>"$scratch/with-cmake.log"
mkdir -p "$scratch/with-pkg-config"
# shellcheck disable=SC2046 # the flags are words
"$cc" $(pkg-config --cflags vekIPC) "$examples/hello.c" -o "$scratch/with-pkg-config/hello" $(pkg-config --libs vekIPC)
# A parent project with the sources in its tree, tests and benchmarks off by default there: it
# must configure where neither GoogleTest nor Google Benchmark could be found.
cmake -S "$source/tests/package/subdirectory" -B "$scratch/as-subdirectory" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DVEKIPC_SOURCE="$source" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$scratch/as-subdirectory.log" ||
    fail "add_subdirectory(vekIPC) does not configure: $(tail -5 "$scratch/as-subdirectory.log")"
cmake --build "$scratch/as-subdirectory" >>"$scratch/as-subdirectory.log" ||
    fail "add_subdirectory(vekIPC) does not build: $(tail -5 "$scratch/as-subdirectory.log")"

# Waits at most 20 seconds for text in a file.
wait_for() {
    for _ in $(seq 200); do
        if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

# Runs one build of the example as a server, and asks it with that build and with the tool.
round_trip() {
    local hello=$1 stem=$2
    local server=pkg-$stem-$$
    "$hello" serve "$server" >"$scratch/$stem-server.log" 2>&1 &
    local pid=$!
    started+=("$pid")
    wait_for "$scratch/$stem-server.log" "serving on channel 1" || fail "$stem: the server did not come up"
    [ "$(timeout 20 "$hello" ask "client-$stem-$$" "$server" world)" = "hello, world" ] || fail "$stem: wrong answer"
    [ "$(timeout 20 "$prefix/bin/vekipc" request "$server" 1 tool)" = "hello, tool" ] || fail "$stem: wrong answer to the tool"
    # It ends by itself once its first client has gone.
    wait_for "$scratch/$stem-server.log" "went away" || fail "$stem: the server heard no disconnect notice"
    wait "$pid" || fail "$stem: the server failed"
    echo "$stem: built and answered"
}

# With CMake the build records where the library is; with pkg-config the loader is told.
round_trip "$scratch/with-cmake/hello" cmake
round_trip "$scratch/with-cmake/hello_cpp" cmake-cpp
LD_LIBRARY_PATH=$libdir round_trip "$scratch/with-pkg-config/hello" pkg-config
round_trip "$scratch/as-subdirectory/hello" subdirectory
round_trip "$scratch/as-subdirectory/hello_cpp" subdirectory-cpp
echo "package test: the package builds and runs the examples as an installed package and as a subdirectory"
