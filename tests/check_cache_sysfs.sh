#!/usr/bin/env bash
# The product tests under cache reports of our own in place of the machine's: a mount namespace in
# which a directory of ours is bound over /sys/devices/system/cpu/cpu0/cache. Needs root;
# elsewhere it says why and exits 77, which ctest counts as skipped.
#
#   tests/check_cache_sysfs.sh TEST_MATRIX
set -euo pipefail
test_matrix=$1
cache=/sys/devices/system/cpu/cpu0/cache
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || [ ! -d "$cache" ]; then
    echo "skipped: faking $cache needs root, unshare and the directory itself"
    exit 77
fi
if ! unshare -m true 2>/dev/null; then
    echo "skipped: this machine gives no mount namespace"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# entry REPORT INDEX LEVEL TYPE SIZE SHARED_CPU_LIST: one cache of a report.
entry() {
    local dir="$work/$1/index$2"
    mkdir -p "$dir"
    printf '%s\n' "$3" >"$dir/level"
    printf '%s\n' "$4" >"$dir/type"
    printf '%s\n' "$5" >"$dir/size"
    printf '%s\n' "$6" >"$dir/shared_cpu_list"
}

# What some virtual machines report: an L3 of 32 MiB that CPU 0 has to itself.
entry private-l3 0 1 Data 32K 0
entry private-l3 1 1 Instruction 32K 0
entry private-l3 2 2 Unified 512K 0
entry private-l3 3 3 Unified 32768K 0
# Sizes that overflow any integer, and a processor list beyond the int range: all unreadable.
entry overflow 0 1 Data 99999999999G 0
entry overflow 1 2 Unified 99999999999999999999999K 0
entry overflow 2 3 Unified 9223372036854775807K 0-2147483647
# A cache of one byte, one of 4 GiB, a level 3 of 1 TiB and a list that runs backwards.
entry extremes 0 1 Data 1 0
entry extremes 1 2 Unified 4G 0
entry extremes 2 3 Unified 1024G 5-2

if ! unshare -m sh -c 'mount --bind "$1" "$2"' sh "$work/private-l3" "$cache" 2>/dev/null; then
    echo "skipped: this machine refuses a bind mount over $cache in a mount namespace"
    exit 77
fi

# run REPORT EXPECTED: the tests in the namespace, with what cacheSizes() must find.
status=0
run() {
    echo "== caches as the report $1 says them: $2"
    DISTMATRIX_TEST_CACHES=$2 unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
        sh "$work/$1" "$cache" "$test_matrix" --gtest_brief=1 \
        --gtest_filter='MatrixProductKernel.*:MatrixProductKernels.*:MatrixCore.Product*' ||
        status=1
}
run private-l3 "32768 524288 33554432 1"
run overflow "- - - -"
run extremes "1 4294967296 1099511627776 -"
exit $status
