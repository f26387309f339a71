#!/usr/bin/env bash
# Your own MPI program on the job's allocation, one rank per task. Submit it from the distmatrix
# checkout, or set DISTMATRIX_ROOT to the checkout:
#
#   sbatch scripts/slurm/job.sbatch PROGRAM [ARGUMENTS...]
#
# PROGRAM is a path (relative to the submission directory or whole) or a command on PATH; the
# arguments go to it unchanged. The ranks start as in benchmark.sbatch: srun --mpi=pmix for a
# program built with Open MPI, --mpi=pmi2 for one built with MPICH (DISTMATRIX_SRUN_MPI names
# another plugin), where srun has that plugin, else with that MPI's own launcher on the allocation
# (Open MPI's mpirun, MPICH's mpiexec; DISTMATRIX_LAUNCHER=srun or mpirun picks one), each bound to
# one allocated core. The program
# runs in the submission directory, or in DISTMATRIX_RESULTS_DIR when it is set, so the files it
# writes by relative paths land there, beside job-JOBID.log (the launch and the program's output).
# Slurm's own output file, distmatrix-job-JOBID.out, lands in the submission directory. A missing
# or not executable PROGRAM stops the job at once with status 2.
#
# Change these to fit the program and the cluster: --job-name, --nodes, --ntasks (the ranks,
# spread over the nodes), --time (the limit), --partition (the queue; the cluster's default when
# left out) and, where the cluster's default is less than the program needs, --mem-per-cpu. Any of
# them can also be given to sbatch before the script: sbatch -n 8 scripts/slurm/job.sbatch PROGRAM.
#SBATCH --job-name=distmatrix-job
#SBATCH --nodes=1
#SBATCH --ntasks=4
#SBATCH --time=00:10:00
##SBATCH --partition=compute
#SBATCH --output=distmatrix-job-%j.out
set -euo pipefail

usage="usage: sbatch scripts/slurm/job.sbatch PROGRAM [ARGUMENTS...]"
case ${1:-} in
    -h | --help)
        echo "$usage"
        exit 0
        ;;
    "")
        echo "job.sbatch: no PROGRAM given" >&2
        echo "$usage" >&2
        exit 2
        ;;
esac
program=$1
shift
# A bare name is looked up on PATH; a path is taken from the submission directory, which the job
# leaves below, so it is made whole first.
if [[ $program != */* ]]; then
    found=$(command -v -- "$program" 2>/dev/null) || found=
    [[ $found == /* ]] && program=$found
fi
if [ ! -f "$program" ] || [ ! -x "$program" ]; then
    echo "job.sbatch: $program is not an executable file" >&2
    echo "$usage" >&2
    exit 2
fi
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

root=${DISTMATRIX_ROOT:-${SLURM_SUBMIT_DIR:-$PWD}}
[ -f "$root/scripts/deps.sh" ] || {
    echo "job.sbatch: $root is not a distmatrix checkout; submit from one or set DISTMATRIX_ROOT" >&2
    exit 2
}
source "$root/scripts/deps.sh"
results=${DISTMATRIX_RESULTS_DIR:-${SLURM_SUBMIT_DIR:-$PWD}}
mkdir -p "$results"
cd "$results"
log=job-${SLURM_JOB_ID:-local}.log

choose_slurm_launch "${SLURM_NTASKS:-1}" core "$program"
[ "${launch[0]}" != mpirun ] || require_mpi_user
{
    echo "job ${SLURM_JOB_ID:-none} on ${SLURM_JOB_NODELIST:-$(hostname)}, ${SLURM_NTASKS:-1} tasks"
    echo "program: $program"
    echo "launch: ${launch[*]}"
    echo "directory: $PWD"
} | tee "$log"
"${launch[@]}" "$program" "$@" 2>&1 | tee -a "$log"
