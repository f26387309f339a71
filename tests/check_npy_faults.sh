#!/usr/bin/env bash
# A save onto a full filesystem and into a read-only one, by the dense and the distributed matrix:
# each fails with the system's reason, leaves the earlier file as it was and no temporary file.
# The filesystems are small tmpfs mounts in a private mount namespace, so the test needs root (root
# ignores permission bits, hence a read-only mount rather than a read-only directory); elsewhere it
# reports itself skipped.
#
#   check_npy_faults.sh TEST_MATRIXIO TEST_DISTRIBUTEDIO MPIEXEC [MPIEXEC OPTIONS...]
set -euo pipefail

if [ "$#" -lt 3 ]; then
    echo "usage: check_npy_faults.sh TEST_MATRIXIO TEST_DISTRIBUTEDIO MPIEXEC [OPTIONS...]" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "check_npy_faults: needs root and unshare for private tmpfs mounts: skipped"
    exit 77
fi
if ! unshare -m --propagation private true 2>/dev/null; then
    echo "check_npy_faults: no private mount namespace can be made here: skipped"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs in the namespace: the mounts vanish with it.
unshare -m --propagation private bash -s "$work" "$@" <<'INNER'
set -euo pipefail
work=$1
test_matrixio=$2
test_distributedio=$3
shift 3
mkdir -p "$work/full" "$work/nospace" "$work/readonly" "$work/fixtures"
# Room for the earlier file and less than the 1.6 MiB of the matrix the tests save.
mount -t tmpfs -o size=1m tmpfs "$work/full"
mount -t tmpfs -o size=64k tmpfs "$work/nospace"
mount -t tmpfs -o size=64k tmpfs "$work/readonly"
for dir in full nospace readonly; do
    printf 'the earlier file\n' >"$work/$dir/old.npy"
done
# Nothing left at all: even the header cannot be written.
dd if=/dev/zero of="$work/nospace/filler" bs=4k 2>/dev/null || true
mount -o remount,ro "$work/readonly"

export DISTMATRIX_NPY_FIXTURES=$work/fixtures
status=0
for full in full nospace; do
    export DISTMATRIX_NPY_FULL_DIR=$work/$full DISTMATRIX_NPY_READONLY_DIR=$work/readonly
    echo "== full filesystem ($full) and read-only filesystem: the dense matrix"
    "$test_matrixio" --gtest_filter=MatrixNpy.FailedSaveKeepsTheOldFile || status=1
    echo "== the same at 3 processes: the distributed matrix"
    "$@" -n 3 "$test_distributedio" --gtest_filter=DistributedNpy.FailedSaveKeepsTheOldFile ||
        status=1
done
exit "$status"
INNER
