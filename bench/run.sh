#!/bin/sh
# Builds WW_server and the benchmark tools, then runs a benchmark:
#   bench/run.sh [N ...]         the fan-out benchmark for N clients (1,000 and 10,000)
#   bench/run.sh churn [OPTION ...]  the churn benchmark (options: see bench/churn.cpp)
#   bench/run.sh mqtt [OPTION ...]   the MQTT bridge benchmark (options: see bench/mqtt.cpp)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" WW_server fanout churn reference_server hive_read mqtt >/dev/null
tools="$build/bench"

if [ "${1:-}" = churn ] || [ "${1:-}" = mqtt ]; then
    tool=$1
    shift
    exec "$tools/$tool" --server "$build/server/WW_server" "$@"
fi

[ $# -gt 0 ] || set -- 1000 10000
status=0
for clients in "$@"; do
    "$tools/fanout" --server "$build/server/WW_server" \
        --reference "$tools/reference_server" --clients "$clients" || status=1
    echo
done
exit $status
