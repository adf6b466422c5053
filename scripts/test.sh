#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
# With --sanitize, the same suite runs from a build of its own (build-sanitize/) under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# iproute2 and util-linux: network namespaces and a tiny tmpfs for the tests that need root.
ensure_packages "${build_packages[@]}" iproute2 util-linux
if [ "${1:-}" = "--sanitize" ]; then
    build="$top/build-sanitize"
    sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
fi
build_all
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
