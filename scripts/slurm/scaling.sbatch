#!/usr/bin/env bash
# The scaling study inside one allocation: scripts/scaling --slurm runs matrix_benchmark at 1, 2,
# 4, ... and the allocation's task count, one job step each. Submit it from the distmatrix
# checkout, once matrix_benchmark is built there (cmake --workflow --preset matrix-benchmark):
#
#   sbatch scripts/slurm/scaling.sbatch [--bind-to core|none] [--sum-order ORDER] [PROCESSES...]
#
# The arguments go to scripts/scaling. The ranks start as in benchmark.sbatch: srun --mpi=pmix for
# a program built with Open MPI, --mpi=pmi2 for one built with MPICH, where srun has that plugin,
# else with that MPI's own launcher on the allocation (DISTMATRIX_LAUNCHER=srun or mpirun picks
# one), each bound to one allocated core. scaling.csv, scaling.png, the runs (scaling-runs/np<N>/, each with
# its results.csv and console output) and scaling-JOBID.log land in the submission directory, or in
# DISTMATRIX_RESULTS_DIR when it is set. The plot needs gnuplot on the job's first node. The
# environment of sbatch reaches the job:
#   DISTMATRIX_ROOT        the checkout (default: the submission directory)
#   DISTMATRIX_BENCHMARK   the program (default: build/matrix-benchmark/src/matrix_benchmark there)
#
# Change these to fit the cluster: --nodes, --ntasks (the largest process count, spread over the
# nodes), --time (the limit; each run takes seconds) and --partition (the queue; the cluster's
# default when left out). A rank peaks under 100 MB (69 to 84 MB here at 1 to 4 ranks); add
# --mem-per-cpu=200M where the cluster's default is less.
#SBATCH --job-name=distmatrix-scaling
#SBATCH --nodes=1
#SBATCH --ntasks=8
#SBATCH --time=00:30:00
##SBATCH --partition=compute
#SBATCH --output=distmatrix-scaling-%j.out
set -euo pipefail

root=${DISTMATRIX_ROOT:-${SLURM_SUBMIT_DIR:-$PWD}}
[ -x "$root/scripts/scaling" ] || {
    echo "scaling.sbatch: $root is not a distmatrix checkout; submit from one or set DISTMATRIX_ROOT" >&2
    exit 2
}
benchmark=${DISTMATRIX_BENCHMARK:-$root/build/matrix-benchmark/src/matrix_benchmark}
[ -x "$benchmark" ] || {
    echo "scaling.sbatch: no program at $benchmark; build it with" \
        "'cmake --workflow --preset matrix-benchmark' or set DISTMATRIX_BENCHMARK" >&2
    exit 2
}
# The job changes directory below: the paths given relative to the submission directory are made
# whole first.
root=$(cd "$root" && pwd)
benchmark=$(cd "$(dirname "$benchmark")" && pwd)/$(basename "$benchmark")
results=${DISTMATRIX_RESULTS_DIR:-${SLURM_SUBMIT_DIR:-$PWD}}
mkdir -p "$results"
cd "$results"
log=scaling-${SLURM_JOB_ID:-local}.log

{
    echo "job ${SLURM_JOB_ID:-none} on ${SLURM_JOB_NODELIST:-$(hostname)}, ${SLURM_NTASKS:-1} tasks"
    echo "build: $benchmark"
} | tee "$log"
"$root/scripts/scaling" --slurm --benchmark "$benchmark" "$@" 2>&1 | tee -a "$log"
