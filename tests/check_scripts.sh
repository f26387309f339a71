#!/usr/bin/env bash
# The scripts' command lines and failed builds.
#
#   check_scripts.sh SOURCE_DIR
#
# Every script answers -h with its usage line on standard output and status 0, and refuses extra or
# unknown arguments, options without their value and CPUs the machine lacks with the usage line and
# status 2. In a copy of the scripts beside a build that fails, scripts/benchmark, scripts/scaling
# and scripts/mlp stop at the build with its message and status, and run nothing; without mpiexec on
# PATH they say so before building.
set -u
source "$(dirname "$0")/check_common.sh"
source=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

for script in test benchmark scaling peer-bench mlp fetch-digits npy-bench; do
    "$source/scripts/$script" -h >stdout 2>stderr || fail "$script -h: exit status $?"
    grep -q "^usage: scripts/$script" stdout || fail "$script -h: no usage line on standard output"
done
echo "ok: every script answers -h"

# command line|message on standard error
cases=(
    "benchmark 2 3|one process count only, not also '3'"
    "benchmark --bind-to all 2|--bind-to takes core or none, not 'all'"
    "benchmark x|PROCESSES must be a positive whole number, not 'x'"
    "test extra|unexpected argument 'extra'"
    "test -j 0|JOBS must be a positive whole number, not '0'"
    "scaling --bind-to all|--bind-to takes core or none, not 'all'"
    "benchmark --sum-order|--sum-order needs a value"
    "benchmark 2 --bind-to|--bind-to needs a value"
    "scaling --cpu-list|--cpu-list needs a value"
    "scaling --benchmark|--benchmark needs a value"
    "scaling --cpu-list 99999 1|--cpu-list names CPU 99999, which is not one of the CPUs"
    "scaling --cpu-list 1-0 1|--cpu-list has the range '1-0', which runs backwards"
    "scaling --slurm --cpu-list 0|--cpu-list does not go with --slurm, where Slurm places the ranks"
    "mlp -s random|the sum order is partials or ascending, not 'random'"
    "mlp -e 0|EPOCHS must be a positive whole number, not '0'"
    "mlp -x|unknown option -x"
    "mlp 2 3|at most one process count"
    "mlp two|PROCESSES must be a positive whole number, not 'two'"
    "fetch-digits a b|one cache folder only, not also 'b'"
    "fetch-digits --force|unknown option '--force'"
)
for entry in "${cases[@]}"; do
    words=${entry%%|*} message=${entry#*|}
    # shellcheck disable=SC2086  # the words of the command line split on purpose
    "$source/scripts/"$words >stdout 2>stderr
    status=$?
    [ "$status" -eq 2 ] || fail "'$words': exit status $status, not 2"
    grep -qF "scripts/${words%% *}: $message" stderr || fail "'$words': no message '$message'"
    grep -q "^usage: scripts/${words%% *}" stderr || fail "'$words': no usage line"
done
echo "ok: bad command lines are refused with the usage line"

# The job template refuses a run without its program before it looks for the checkout or Slurm.
"$source/scripts/slurm/job.sbatch" -h >stdout 2>stderr || fail "job.sbatch -h: exit status $?"
grep -q "^usage: sbatch scripts/slurm/job.sbatch PROGRAM" stdout ||
    fail "job.sbatch -h: no usage line on standard output"
touch not-executable
# arguments|message on standard error
cases=(
    "|no PROGRAM given"
    "$work/no-such-program|$work/no-such-program is not an executable file"
    "not-executable|not-executable is not an executable file"
    "no-such-command-on-path|no-such-command-on-path is not an executable file"
)
for entry in "${cases[@]}"; do
    words=${entry%%|*} message=${entry#*|}
    # shellcheck disable=SC2086  # no argument at all for the empty case
    "$source/scripts/slurm/job.sbatch" $words >stdout 2>stderr
    status=$?
    [ "$status" -eq 2 ] || fail "job.sbatch '$words': exit status $status, not 2"
    grep -qF "job.sbatch: $message" stderr || fail "job.sbatch '$words': no message '$message'"
    grep -q "^usage: sbatch scripts/slurm/job.sbatch" stderr || fail "job.sbatch '$words': no usage line"
done
echo "ok: job.sbatch answers -h and refuses a missing or not executable program"

# The scripts build through deps.sh, which stops a root user without Open MPI's consent before any
# build; as such a user there is no build to fail.
if [ "$(id -u)" -eq 0 ] &&
    { [ -z "${OMPI_ALLOW_RUN_AS_ROOT:-}" ] || [ -z "${OMPI_ALLOW_RUN_AS_ROOT_CONFIRM:-}" ]; }; then
    echo "skipped: running as root without OMPI_ALLOW_RUN_AS_ROOT, the scripts build nothing"
    exit 77
fi
mkdir -p broken/scripts
cp -r "$source"/scripts/* broken/scripts/
cp "$source/CMakePresets.json" broken/
printf 'cmake_minimum_required(VERSION 3.25)\nproject(broken LANGUAGES NONE)\n%s\n' \
    'message(FATAL_ERROR "this build fails on purpose")' >broken/CMakeLists.txt
for words in "benchmark 1" "scaling 1" "mlp 1"; do
    rm -f results.csv scaling.csv mlp.csv
    # shellcheck disable=SC2086
    broken/scripts/$words >stdout 2>stderr
    status=$?
    [ "$status" -eq 1 ] || fail "'$words' with a failing build: exit status $status, not cmake's 1"
    grep -q "this build fails on purpose" stderr || fail "'$words': the build's message is not shown"
    grep -qF "failed with status 1" stderr || fail "'$words': no line naming the failed build"
    ! grep -q "run at\|mpiexec" stderr || fail "'$words': went on past the failed build"
    [ ! -e results.csv ] && [ ! -e scaling.csv ] && [ ! -e mlp.csv ] ||
        fail "'$words': ran the program"
    echo "ok: '$words' stops at the failed build with status $status"
done

# Without mpiexec on PATH: a PATH of every command but MPI's launchers.
mkdir nompi
for command in /usr/local/bin/* /usr/bin/* /bin/*; do
    case ${command##*/} in
        mpiexec* | mpirun* | orterun* | hydra_*) ;;
        *) [ -e "nompi/${command##*/}" ] || ln -s "$command" "nompi/${command##*/}" ;;
    esac
done
for words in "benchmark 1" "scaling 1" "mlp 1"; do
    # shellcheck disable=SC2086
    PATH=$PWD/nompi broken/scripts/$words >stdout 2>stderr
    status=$?
    [ "$status" -eq 1 ] || fail "'$words' without mpiexec: exit status $status, not 1"
    grep -qF "scripts/${words%% *}: mpiexec is not on PATH" stderr ||
        fail "'$words' without mpiexec: no message naming mpiexec"
    ! grep -q "this build fails on purpose" stderr || fail "'$words' without mpiexec: built first"
    echo "ok: '$words' without mpiexec stops before building"
done
