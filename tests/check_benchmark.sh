#!/usr/bin/env bash
# End-to-end check of matrix_benchmark, run in a fresh temporary directory.
#
#   check_benchmark.sh MODE NP BINARY MPIEXEC [MPIEXEC FLAGS...]
#
# MODE ok:          a complete run over an existing, longer results.csv; checks every console
#                   line's form and that results.csv was replaced by the header and three rows of
#                   four fields, never the times.
# MODE no-open:     results.csv cannot be created (a directory stands in its place).
# MODE no-write:    results.csv cannot be written (it leads to /dev/full).
# MODE file-limit:  a file-size limit of 100 bytes (prlimit, as ulimit -f counts whole blocks) stops
#                   the first row partway: results.csv must hold the header alone.
# MODE full-fs:     results.csv lies on a full tmpfs (mounted here; needs root, otherwise the test
#                   is skipped with status 77): it must be empty, as even the header failed.
# The failure modes expect "Test failed with exception: " naming the file, and exit status 1.
# MODE ascending:   a complete run with --sum-order ascending, checked as ok.
# MODE bad-order:   --sum-order with an unknown value: one message first on standard error (from
#                   rank 0 only), no output, results.csv untouched, and exit status 2.
# MODE lone-task:   one process started alone (no mpiexec) in what Slurm says is a step of 4 tasks,
#                   as srun does with a --mpi plugin that the MPI does not speak: one message on
#                   standard error naming Slurm and the plugin, no output, no results.csv, status 3.
# MODE foreign-launcher: one process started alone where Open MPI's launcher says it started 4,
#                   inside a Slurm step of 4, as Open MPI's mpirun starts a program built against
#                   another MPI: the same, the message naming the other MPI's mpiexec.
set -u
source "$(dirname "$0")/check_common.sh"
mode=$1 np=$2 binary=$3
shift 3

work=$(mktemp -d)
cleanup() {
    cd / && { ! mountpoint -q "$work/full" || umount "$work/full"; } && rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

run=("$@" -n "$np")
arguments=()
case $mode in
    ok) printf 'stale\n%.0s' 1 2 3 4 5 6 >results.csv ;;
    ascending) arguments=(--sum-order ascending) ;;
    bad-order) arguments=(--sum-order fastest) ;;
    lone-task) run=(env SLURM_STEP_NUM_TASKS=4) ;;
    foreign-launcher) run=(env SLURM_STEP_NUM_TASKS=4 OMPI_COMM_WORLD_SIZE=4) ;;
    no-open) mkdir results.csv ;;
    no-write) ln -s /dev/full results.csv ;;
    file-limit) run+=(prlimit --fsize=100 --) ;;
    full-fs)
        mkdir full
        mount -t tmpfs -o size=4k tmpfs full 2>/dev/null || { echo "skipped: cannot mount a tmpfs"; exit 77; }
        head -c 4096 /dev/zero >full/filler 2>/dev/null
        ln -s full/results.csv results.csv
        ;;
esac

"${run[@]}" "$binary" "${arguments[@]}" >stdout 2>stderr
status=$?

if [ "$mode" = bad-order ]; then
    [ "$status" -eq 2 ] || fail "exit status $status for an unknown --sum-order, not 2"
    # mpiexec adds its own lines about the status after it.
    [ "$(grep -c '^matrix_benchmark: ' stderr)" -eq 1 ] &&
        [ "$(head -n 1 stderr)" = "matrix_benchmark: --sum-order must be ascending or partials, not 'fastest'" ] ||
        fail "not one line naming the bad value first on standard error"
    ! grep -q . stdout || fail "output despite the bad option"
    [ ! -e results.csv ] || fail "results.csv written despite the bad option"
    echo "ok: an unknown --sum-order at $np processes ends with status 2"
    exit 0
fi
if [ "$mode" = lone-task ] || [ "$mode" = foreign-launcher ]; then
    # A lone process where the launcher counts 4 is refused before anything runs: status 3, one
    # message naming what went wrong, no output, no results.csv.
    if [ "$mode" = lone-task ]; then
        who="a lone task of a Slurm step of 4"
        named="Slurm and srun's --mpi plugin"
        message="matrix_benchmark: Slurm started this step with 4 tasks, but MPI sees 1 process: srun's --mpi plugin"
        grep -q "^$message" stderr
    else
        who="a lone process that Open MPI's launcher counts as one of 4"
        named="the launcher and the other MPI's mpiexec"
        message="matrix_benchmark: Open MPI's launcher started 4 processes, but MPI sees 1 process: this program is built against another MPI; start it with that MPI's own mpiexec"
        [ "$(cat stderr)" = "$message" ]
    fi || fail "no message naming $named"
    [ "$status" -eq 3 ] || fail "exit status $status for $who, not 3"
    ! grep -q . stdout || fail "output although $who is refused"
    [ ! -e results.csv ] || fail "results.csv written by $who"
    echo "ok: $who is refused with status 3"
    exit 0
fi
if [ "$mode" != ok ] && [ "$mode" != ascending ]; then
    [ "$status" -eq 1 ] || fail "exit status $status, not 1, although results.csv is unusable"
    grep -q '^Test failed with exception: cannot \(open\|write\|close\) results.csv: ' stderr ||
        fail "no failure line naming results.csv"
    ! grep -q '^Results written to results.csv$' stdout || fail "claims the results were written"
    ! grep -q '^All tests passed successfully!$' stdout || fail "reports success"
    case $mode in
        file-limit) check_results ;;
        full-fs) [ ! -s results.csv ] || fail "results.csv on the full file system is not empty" ;;
    esac
    echo "ok: $mode at $np processes fails with status $status: $(grep -m 1 "^Test failed" stderr)"
    exit 0
fi

[ "$status" -eq 0 ] || fail "exit status $status"

check_complete_console
check_results 256 512 1024
echo "ok: complete $mode run at $np processes"
