#!/usr/bin/env bash
# Loads and a save where the last of 3 ranks sees another directory at the same path, as a
# node-local directory would be: that rank runs in a private mount namespace with a tmpfs over the
# directory. Every rank must throw the same refusal naming that rank, within the time (nothing
# waits in a collective open), and the save must leave the earlier file and no temporary file.
# Needs root and unshare for the mount namespace; elsewhere it reports itself skipped.
#
#   check_npy_local_dirs.sh TEST_DISTRIBUTEDIO MPIEXEC [MPIEXEC OPTIONS...]
set -euo pipefail

if [ "$#" -lt 2 ]; then
    echo "usage: check_npy_local_dirs.sh TEST_DISTRIBUTEDIO MPIEXEC [OPTIONS...]" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "check_npy_local_dirs: needs root and unshare for a private tmpfs on one rank: skipped"
    exit 77
fi
if ! unshare -m --propagation private true 2>/dev/null; then
    echo "check_npy_local_dirs: no private mount namespace can be made here: skipped"
    exit 77
fi
test_distributedio=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/local" "$work/fixtures"
export DISTMATRIX_NPY_LOCAL_DIR=$work/local DISTMATRIX_NPY_FIXTURES=$work/fixtures
filter=--gtest_filter=DistributedNpy.ProcessesThatSeeOtherFilesAreRefused
# An MPMD launch: ranks 0 and 1 see the directory, rank 2 its own tmpfs over it.
status=0
timeout -k 10 60 "$@" -n 2 "$test_distributedio" "$filter" : -n 1 \
    unshare -m --propagation private sh -c 'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"' \
    "$work/local" "$test_distributedio" "$filter" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "check_npy_local_dirs: still running after 60 s: a rank waits" >&2
    exit 1
fi
exit "$status"
