#!/bin/sh
# Builds WW_server and the benchmark tools, then runs the fan-out benchmark for 1,000 and
# 10,000 clients. Usage: bench/run.sh [N ...]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" WW_server >/dev/null
# Its own build folder, so a later add_subdirectory(bench) in the top level cannot clash with it.
cmake -S "$root/bench" -B "$build/bench-tools" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build/bench-tools" >/dev/null

[ $# -gt 0 ] || set -- 1000 10000
status=0
for clients in "$@"; do
    "$build/bench-tools/fanout" --server "$build/server/WW_server" \
        --reference "$build/bench-tools/reference_server" --clients "$clients" || status=1
    echo
done
exit $status
