#!/usr/bin/env bash
# The installed package as its users get it. `cmake --install` fills a scratch prefix; then the
# README's example is built against that prefix with CMake (find_package) and with pkg-config,
# and run there, with the installed tool talking to it.
#   package_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR C_COMPILER VERSION
set -euo pipefail

build=$1 source=$2 scratch=$3 cc=$4 version=$5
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
for file in include/vekIPC.h bin/vekipc lib/cmake/vekIPC/vekIPCConfig.cmake \
    lib/cmake/vekIPC/vekIPCConfigVersion.cmake lib/pkgconfig/vekIPC.pc share/doc/vekIPC/examples/hello.c; do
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

# The same example source, built the two ways a host project would.
example=$prefix/share/doc/vekIPC/examples/hello.c
cmake -S "$source/tests/package/consumer" -B "$scratch/with-cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DVEKIPC_EXAMPLE_SOURCE="$example" >"$scratch/with-cmake.log"
cmake --build "$scratch/with-cmake" >>"$scratch/with-cmake.log"
mkdir -p "$scratch/with-pkg-config"
# shellcheck disable=SC2046 # the flags are words
"$cc" $(pkg-config --cflags vekIPC) "$example" -o "$scratch/with-pkg-config/hello" $(pkg-config --libs vekIPC)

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
LD_LIBRARY_PATH=$libdir round_trip "$scratch/with-pkg-config/hello" pkg-config
echo "package test: the installed package builds and runs the example both ways"
