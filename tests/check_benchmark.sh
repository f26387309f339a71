#!/usr/bin/env bash
# End-to-end check of matrix_benchmark, run in a fresh temporary directory.
#
#   check_benchmark.sh MODE NP BINARY MPIEXEC [MPIEXEC FLAGS...]
#
# MODE ok:         a complete run; checks every console line's form and results.csv (header,
#                  three rows of four fields), never the times.
# MODE no-open:    results.csv cannot be created (a directory stands in its place).
# MODE no-write:   results.csv cannot be written (it leads to /dev/full).
# The failure modes expect "Test failed with exception: " naming the file, and exit status 1.
set -u
source "$(dirname "$0")/benchmark_checks.sh"
mode=$1 np=$2 binary=$3
shift 3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

case $mode in
    no-open) mkdir results.csv ;;
    no-write) ln -s /dev/full results.csv ;;
esac
echo "stale" >stale.txt

"$@" -n "$np" "$binary" >stdout 2>stderr
status=$?

if [ "$mode" != ok ]; then
    [ "$status" -ne 0 ] || fail "exit status 0 although results.csv is unusable"
    grep -q '^Test failed with exception: cannot \(open\|write\|close\) results.csv: ' stderr ||
        fail "no failure line naming results.csv"
    ! grep -q '^Results written to results.csv$' stdout || fail "claims the results were written"
    ! grep -q '^All tests passed successfully!$' stdout || fail "reports success"
    echo "ok: $mode at $np processes fails with status $status"
    exit 0
fi

[ "$status" -eq 0 ] || fail "exit status $status"

check_complete_console
check_results 256 512 1024
echo "ok: complete run at $np processes"
