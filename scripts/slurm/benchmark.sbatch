#!/usr/bin/env bash
# matrix_benchmark on the job's allocation, one rank per task. Submit it from the distmatrix
# checkout, once matrix_benchmark is built there (cmake --workflow --preset matrix-benchmark):
#
#   sbatch scripts/slurm/benchmark.sbatch [--sum-order ascending|partials]
#
# The arguments go to matrix_benchmark. The ranks start with srun --mpi=pmix for a program built
# with Open MPI, --mpi=pmi2 for one built with MPICH (DISTMATRIX_SRUN_MPI names another plugin),
# where srun has that plugin, else with that MPI's own launcher on the allocation (Open MPI's
# mpirun, MPICH's mpiexec; DISTMATRIX_LAUNCHER=srun or mpirun picks one), each bound to one
# allocated core. A program whose MPI sees one process in a step of several tasks refuses to run
# and writes nothing. results.csv and benchmark-JOBID.log land in the submission directory, or in
# DISTMATRIX_RESULTS_DIR when it is set. The environment of sbatch reaches the job:
#   DISTMATRIX_ROOT        the checkout (default: the submission directory)
#   DISTMATRIX_BENCHMARK   the program (default: build/matrix-benchmark/src/matrix_benchmark there)
#
# Change these to fit the cluster: --nodes, --ntasks (the ranks, spread over the nodes),
# --time (the limit; a run takes seconds) and --partition (the queue; the cluster's default
# when left out). A rank peaks under 100 MB (69 to 84 MB here at 1 to 4 ranks); add
# --mem-per-cpu=200M where the cluster's default is less.
#SBATCH --job-name=distmatrix-benchmark
#SBATCH --nodes=1
#SBATCH --ntasks=4
#SBATCH --time=00:10:00
##SBATCH --partition=compute
#SBATCH --output=distmatrix-benchmark-%j.out
set -euo pipefail

root=${DISTMATRIX_ROOT:-${SLURM_SUBMIT_DIR:-$PWD}}
[ -f "$root/scripts/deps.sh" ] || {
    echo "benchmark.sbatch: $root is not a distmatrix checkout; submit from one or set DISTMATRIX_ROOT" >&2
    exit 2
}
source "$root/scripts/deps.sh"
benchmark=${DISTMATRIX_BENCHMARK:-$root/build/matrix-benchmark/src/matrix_benchmark}
[ -x "$benchmark" ] || {
    echo "benchmark.sbatch: no program at $benchmark; build it with" \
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
log=benchmark-${SLURM_JOB_ID:-local}.log

choose_slurm_launch "${SLURM_NTASKS:-1}" core "$benchmark"
[ "${launch[0]}" != mpirun ] || require_mpi_user
{
    echo "job ${SLURM_JOB_ID:-none} on ${SLURM_JOB_NODELIST:-$(hostname)}, ${SLURM_NTASKS:-1} tasks"
    echo "build: $benchmark"
    echo "launch: ${launch[*]}"
    echo "results: $PWD/results.csv"
} | tee "$log"
"${launch[@]}" "$benchmark" "$@" 2>&1 | tee -a "$log"
