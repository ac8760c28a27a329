#!/usr/bin/env bash
# Runs each fuzzer of a fuzz build for a bounded time, starting from the seed corpus and from
# what earlier runs kept, and prints its executions. Exits non-zero when a fuzzer found a crash;
# the input is then in BUILD/artifacts/TARGET/, and belongs in tests/fuzz/regressions/TARGET/.
#   run.sh BUILD SECONDS_PER_TARGET
set -euo pipefail

build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0
# The bridge's records are fuzzed where the build has them (Linux).
targets="queue record"
[ -x "$build/tests/fuzz/bridge_fuzzer" ] && targets="$targets bridge"
for target in $targets; do
    fuzzer=$build/tests/fuzz/${target}_fuzzer
    kept=$build/corpus/$target
    artifacts=$build/artifacts/$target
    log=$build/${target}_fuzzer.log
    mkdir -p "$kept" "$artifacts"
    # Each run gets a namespace of its own, made fresh by the library.
    namespace=$build/namespace-$target
    rm -rf "$namespace"
    set +e
    VEKIPC_NAMESPACE=$namespace "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$kept" "$here/corpus/$target" \
        "$here/regressions/$target" >"$log" 2>&1
    code=$?
    set -e
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    found=$(find "$artifacts" -type f | wc -l)
    echo "fuzz ${target}: ${seconds} s, ${executions:-0} executions (${speed:-0}/s), $(find "$kept" -type f | wc -l) inputs kept, ${found} crashing inputs in $artifacts"
    if [ "$code" -ne 0 ] || [ "$found" -ne 0 ]; then
        echo "fuzz ${target}: the fuzzer stopped with $code; see $log" >&2
        status=1
    fi
done
exit $status
