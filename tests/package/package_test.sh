#!/usr/bin/env bash
# The package as its users get it. `cmake --install` fills a scratch prefix; then the README's
# example and its C++ port are built against that prefix with CMake (find_package) and with
# pkg-config, and against the source tree taken in by a parent project (add_subdirectory), and
# run, with the installed tool talking to them. The header's version macros, the package's
# version and the soname agree. As a subdirectory the library is built optimised where the parent
# chose no build type, shared or static (BUILD_SHARED_LIBS), and installs nothing into the
# parent's prefix unless the parent asks for it (VEKIPC_INSTALL); a static host's messages still
# arrive when it returns from main at once. Both trees give the headers as <vekIPC/...> too.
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
for file in include/vekIPC.h include/vekIPC.hpp include/vekIPC/vekIPC.h include/vekIPC/vekIPC.hpp bin/vekipc \
    lib/cmake/vekIPC/vekIPCConfig.cmake lib/cmake/vekIPC/vekIPCConfigVersion.cmake lib/pkgconfig/vekIPC.pc \
    share/doc/vekIPC/examples/hello.c share/doc/vekIPC/examples/hello.cpp share/doc/vekIPC/examples/tally.cpp \
    share/doc/vekIPC/LICENSE share/doc/vekIPC/api.md share/doc/vekIPC/README.md share/doc/vekIPC/architecture.md \
    share/doc/vekIPC/reliability.md share/man/man1/vekipc.1 share/man/man1/vekipc-listen.1; do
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
# The headers by their folder, from C and from C++.
printf '#include <vekIPC/vekIPC.hpp>\nint main() { return vekipc::Endpoint::IsRunning("x") ? 1 : 0; }\n' >"$scratch/folder.cpp"
# shellcheck disable=SC2046 # the flags are words
"$cxx" -std=c++17 $(pkg-config --cflags vekIPC) "$scratch/folder.cpp" -o "$scratch/folder-cpp" $(pkg-config --libs vekIPC) ||
    fail "#include <vekIPC/vekIPC.hpp> does not build against the installed tree"
# shellcheck disable=SC2046 # the flags are words
"$cc" $(pkg-config --cflags vekIPC) "$source/tests/package/send_and_quit.c" -o "$scratch/send_and_quit" \
    $(pkg-config --libs vekIPC) || fail "#include <vekIPC/vekIPC.h> does not build against the installed tree"
# Every command has its page, made from its help.
for command in alive list listen echo send request ping; do
    [ -f "$prefix/share/man/man1/vekipc-$command.1" ] || fail "no man page vekipc-$command.1"
done
grep -qF -- '\-\-max\-bytes' "$prefix/share/man/man1/vekipc-listen.1" || fail "vekipc-listen.1 is not made from the tool's help"

# The same example sources, built the ways a host project would.
examples=$prefix/share/doc/vekIPC/examples
cmake -S "$source/tests/package/consumer" -B "$scratch/with-cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DVEKIPC_EXAMPLES="$examples" >"$scratch/with-cmake.log"
cmake --build "$scratch/with-cmake" >>"$scratch/with-cmake.log"
mkdir -p "$scratch/with-pkg-config"
# shellcheck disable=SC2046 # the flags are words
"$cc" $(pkg-config --cflags vekIPC) "$examples/hello.c" -o "$scratch/with-pkg-config/hello" $(pkg-config --libs vekIPC)
# A parent project with the sources in its tree, tests and benchmarks off by default there: it
# must configure where neither GoogleTest nor Google Benchmark could be found. It sets no build
# type. parent_build NAME CMAKE-ARGS... configures and builds it in $scratch/NAME.
parent_build() {
    local name=$1
    shift
    cmake -S "$source/tests/package/subdirectory" -B "$scratch/$name" -G Ninja -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_CXX_COMPILER="$cxx" -DVEKIPC_SOURCE="$source" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$scratch/$name.log" ||
        fail "add_subdirectory(vekIPC) $* does not configure: $(tail -5 "$scratch/$name.log")"
    cmake --build "$scratch/$name" >>"$scratch/$name.log" ||
        fail "add_subdirectory(vekIPC) $* does not build: $(tail -5 "$scratch/$name.log")"
}
parent_build as-subdirectory
parent_build as-static-subdirectory -DBUILD_SHARED_LIBS=OFF -DVEKIPC_INSTALL=ON

# No build type chosen: the library's objects are optimised, the parent's own are left alone.
compile_line() {
    grep -F '"command"' "$scratch/$1/compile_commands.json" | grep -F -- "$2" | head -1
}
for name in as-subdirectory as-static-subdirectory; do
    compile_line "$name" "src/endpoint/ipc_endpoint.cpp" | grep -qE -- ' -O[23s] ' ||
        fail "$name: the library is not built optimised without a build type: $(compile_line "$name" ipc_endpoint.cpp)"
    if compile_line "$name" "examples/hello.c" | grep -qE -- ' -O[23s] '; then
        fail "$name: the library changed the parent's own flags"
    fi
done
[ -f "$scratch/as-subdirectory/vekIPC/libvekIPC.so" ] || fail "the shared subdirectory built no libvekIPC.so"
[ -f "$scratch/as-static-subdirectory/vekIPC/libvekIPC.a" ] || fail "BUILD_SHARED_LIBS=OFF built no libvekIPC.a"
if objdump -p "$scratch/as-static-subdirectory/hello" | awk '$1 == "NEEDED" { print $2 }' | grep -q vekIPC; then
    fail "the static subdirectory's hello needs a shared vekIPC"
fi

# Installed by the parent: nothing of ours unless it asked, all of it when it did.
cmake --install "$scratch/as-subdirectory" --prefix "$scratch/parent-prefix" >"$scratch/parent-install.log"
[ -x "$scratch/parent-prefix/bin/hello" ] || fail "the parent's own install did not happen"
ours=$(cd "$scratch/parent-prefix" && find . -ipath '*vekipc*')
[ -z "$ours" ] || fail "with VEKIPC_INSTALL off as a subdirectory, the parent's prefix got: $ours"
static_prefix=$scratch/static-prefix
cmake --install "$scratch/as-static-subdirectory" --prefix "$static_prefix" >"$scratch/static-install.log"
for file in lib/libvekIPC.a include/vekIPC/vekIPC.h lib/cmake/vekIPC/vekIPCConfig.cmake lib/pkgconfig/vekIPC.pc; do
    [ -e "$static_prefix/$file" ] || fail "VEKIPC_INSTALL=ON as a static subdirectory did not install $file"
done
# The installed static package, through find_package and through pkg-config --static.
cmake -S "$source/tests/package/consumer" -B "$scratch/with-static-cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$static_prefix" -DVEKIPC_EXAMPLES="$examples" \
    >"$scratch/with-static-cmake.log" || fail "the static package does not configure: $(tail -5 "$scratch/with-static-cmake.log")"
cmake --build "$scratch/with-static-cmake" >>"$scratch/with-static-cmake.log" ||
    fail "the static package does not build its hosts: $(tail -5 "$scratch/with-static-cmake.log")"
mkdir -p "$scratch/with-static-pkg-config"
# shellcheck disable=SC2046 # the flags are words
"$cc" $(PKG_CONFIG_PATH=$static_prefix/lib/pkgconfig pkg-config --cflags vekIPC) "$examples/hello.c" \
    -o "$scratch/with-static-pkg-config/hello" $(PKG_CONFIG_PATH=$static_prefix/lib/pkgconfig pkg-config --static --libs vekIPC) ||
    fail "pkg-config --static --libs vekIPC does not link a C host against the static library"

# Waits at most 20 seconds for text in a file.
wait_for() {
    for _ in $(seq 200); do
        if grep -qF -- "$2" "$1" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

# Runs one build of the example as a server and asks it once, with that build ("example") or
# with the tool ("tool"). A server ends as soon as a client that asked has gone, so each client
# gets a server of its own.
ask_once() {
    local hello=$1 stem=$2 who=$3
    local server=pkg-$stem-${who:0:1}-$$ answer
    "$hello" serve "$server" >"$scratch/$stem-$who-server.log" 2>&1 &
    local pid=$!
    started+=("$pid")
    wait_for "$scratch/$stem-$who-server.log" "serving on channel 1" || fail "$stem: the server did not come up"
    if [ "$who" = example ]; then
        answer=$(timeout 20 "$hello" ask "client-$stem-$$" "$server" "$who")
    else
        answer=$(timeout 20 "$prefix/bin/vekipc" request "$server" 1 "$who")
    fi
    [ "$answer" = "hello, $who" ] || fail "$stem: wrong answer to the $who: '$answer'"
    # It ends by itself once its client has gone.
    wait_for "$scratch/$stem-$who-server.log" "went away" || fail "$stem: the server heard no disconnect notice"
    wait "$pid" || fail "$stem: the server failed"
}

# Asks one build of the example with that build and with the tool.
round_trip() {
    ask_once "$1" "$2" example
    ask_once "$1" "$2" tool
    echo "$2: built and answered"
}

# With CMake the build records where the library is; with pkg-config the loader is told.
round_trip "$scratch/with-cmake/hello" cmake
round_trip "$scratch/with-cmake/hello_cpp" cmake-cpp
LD_LIBRARY_PATH=$libdir round_trip "$scratch/with-pkg-config/hello" pkg-config
round_trip "$scratch/as-subdirectory/hello" subdirectory
round_trip "$scratch/as-subdirectory/hello_cpp" subdirectory-cpp
round_trip "$scratch/as-static-subdirectory/hello" static-sub
round_trip "$scratch/as-static-subdirectory/hello_cpp" static-sub-cpp
round_trip "$scratch/with-static-cmake/hello" static-cmake
round_trip "$scratch/with-static-pkg-config/hello" static-pkg-config

# A host that returns from main right after its sends, more than the target's ring takes at once:
# the library's clean-up at exit hands the rest over, shared, static and installed alike.
send_and_quit() {
    local program=$1 stem=$2 count=1000 size=1000
    local sink=sink-$stem-$$
    "$prefix/bin/vekipc" listen "$sink" --channel 1 --count $count --json >"$scratch/$stem-sink.out" \
        2>"$scratch/$stem-sink.err" &
    local pid=$!
    started+=("$pid")
    wait_for "$scratch/$stem-sink.err" "Ctrl-C stops" || fail "$stem: the listener did not come up"
    timeout 60 "$program" "quitter-$stem-$$" "$sink" $count $size || fail "$stem: the sender failed"
    # The listener ends by itself once every message has come.
    local status=0
    timeout 60 tail --pid="$pid" -f /dev/null || status=$?
    [ "$status" = 0 ] || fail "$stem: the listener still waits: $(grep -c '"packet"' "$scratch/$stem-sink.out") of $count came"
    wait "$pid" || fail "$stem: the listener failed"
    [ "$(grep -c '"packet"' "$scratch/$stem-sink.out")" = $count ] || fail "$stem: messages were lost at exit"
    echo "$stem: $count messages sent and quit, all arrived"
}
send_and_quit "$scratch/as-subdirectory/send_and_quit" quit-shared
send_and_quit "$scratch/as-static-subdirectory/send_and_quit" quit-static
LD_LIBRARY_PATH=$libdir send_and_quit "$scratch/send_and_quit" quit-installed
echo "package test: the package builds and runs the examples installed and as a subdirectory, shared and static"
