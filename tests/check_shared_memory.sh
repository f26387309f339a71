#!/usr/bin/env bash
# The transposed product where the node's shared window cannot be had, at 3 processes, each job in
# a private mount namespace whose /dev/shm is a fresh tmpfs:
#
#   check_shared_memory.sh small-shm BINARY MPIEXEC [MPIEXEC FLAGS...]
#       a 1 MiB /dev/shm, too small for the window of a 512 x 512 product;
#   check_shared_memory.sh address-space BINARY MPIEXEC [MPIEXEC FLAGS...]
#       a 256 MiB /dev/shm, and an address-space limit on rank 2 alone that leaves no room for it.
#
# BINARY is test_failures, whose SharedMemory test runs the products and checks them on every
# rank. The job must end within its time and pass, every rank must have taken MPI_Allreduce, rank
# 0's line must give the reason, and nothing may be left in /dev/shm. Needs root (for the mount
# namespace) and unshare: without them it reports itself skipped.
set -u
source "$(dirname "$0")/check_common.sh"
mode=$1 binary=$2
shift 2
mpiexec=("$@")

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: a private mount namespace for /dev/shm needs root"
    exit 77
fi
command -v unshare >/dev/null || { echo "skipped: unshare (util-linux) is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Open MPI keeps its own shared memory for messages in /dev/shm too; elsewhere, it starts in a
# small one. MPICH's UCX transports that use /dev/shm need it to start, so they talk over System V
# segments and cross-memory attach instead. Over TCP, MPI_Finalize hung at 3 processes on 2 cores
# in 3 of 8 small-shm runs and 2 of 6 address-space ones (one rank waiting in UCX for a disconnect
# while the others waited in the process manager's barrier); this way in none of 22 of each.
launch=("${mpiexec[@]}")
environment=()
if "${mpiexec[0]}" --version 2>&1 | grep -q "Open MPI"; then
    launch+=(--mca btl_vader_backing_directory "$work")
else
    environment=(UCX_TLS=self,sysv,cma)
fi
case $mode in
    small-shm)
        size=1M
        reason="reason: rank 0: /dev/shm has 1"
        ;;
    address-space)
        size=256M
        environment+=(TEST_ADDRESS_SPACE_RANK=2)
        reason="reason: rank 2: the address-space limit (RLIMIT_AS) of "
        ;;
    *) fail "unknown mode $mode" ;;
esac

# The job runs in the namespace, then the namespace's /dev/shm is listed before it goes.
unshare -m bash -c '
    size=$1 binary=$2
    shift 2
    mount -t tmpfs -o "size=$size" tmpfs /dev/shm || exit 90
    timeout -k 10 120 env "$@" "$binary" --gtest_filter=SharedMemory.* >stdout 2>stderr
    echo "$?" >status
    ls -A /dev/shm >left
' bash "$size" "$binary" "${environment[@]}" "${launch[@]}" -n 3 >/dev/null 2>&1
what="$mode at 3 processes"
[ -f status ] || fail "$what: the namespace could not be made"
status=$(cat status)
[ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "$what: still running after 120 s"
[ "$status" -eq 0 ] || fail "$what: exit status $status"
grep -q '^reduction path: allreduce; product path: allreduce; ' stdout ||
    fail "$what: the window was taken, or the path not named"
grep -qF "$reason" stdout || fail "$what: no reason '$reason'"
[ ! -s left ] || fail "$what: left in /dev/shm: $(tr '\n' ' ' <left)"
echo "ok: $what: $(grep -o 'reason: .*' stdout)"
