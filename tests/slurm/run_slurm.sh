#!/usr/bin/env bash
# The job scripts of scripts/slurm/ and a direct srun launch against a real Slurm, one controller
# and one node (this machine, with its nproc CPUs), all of it in a scratch directory:
#
#   run_slurm.sh BENCHMARK FAULTS_BINARY [EXAMPLE]
#
# The programs are those of one build, with Open MPI or with MPICH; srun's plugin is the one their
# MPI speaks (pmix or pmi2), and the fallback launcher that MPI's own (mpirun or mpiexec). Every
# run of 3 tasks must be one MPI job of 3 ranks: the benchmark's lines appear once and results.csv
# has one writer. benchmark.sbatch through srun and, with DISTMATRIX_LAUNCHER=mpirun, through the
# MPI's launcher into a results directory of its own; scaling.sbatch; srun -n 3 of the benchmark;
# srun with a plugin that the MPI does not speak (none), which must fail and write nothing; and a
# rank that fails, in a batch job and in a direct launch, which must leave the job FAILED with a
# non-zero exit code in scontrol show job. job.sbatch runs EXAMPLE (the distributed_product
# example; without it, that case is left out), passes a program its arguments, and refuses a
# missing program. Needs root; installs slurm-wlm and munge where they are
# missing. Says "skipped: <reason>" and exits with status 77 when it cannot run. Stops every daemon
# it started, by its pid file, and removes the scratch directory, also when a check fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$here/../check_common.sh"
source "$here/slurm_common.sh"
benchmark=$1 faults=$2 example=${3:-}

require_slurm_root
# The scripts' own choice of launch is what is checked.
unset DISTMATRIX_LAUNCHER DISTMATRIX_SRUN_MPI
mpi=$(program_mpi "$benchmark")
plugin=$(srun_mpi_plugin "$benchmark")
# A run at 3 processes takes seconds; a hung one is ended at this bound. srun's own status says
# nothing about a time-out (it is 137 when MPICH's ranks are killed after a failure), the time does.
jobLimit=180
# The runs use 3 ranks, bound one to a core where the node has 3 CPUs; fewer CPUs (a two-core CI
# machine) overcommit them.
np=3
overcommit=()
[ "$(nproc)" -ge "$np" ] || overcommit=(--overcommit)

scratch=
cleanup() {
    stop_slurm
    [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

start_munge
node=$(hostname -s)
write_slurm_conf "$node" 127.0.0.1 "$node" <<<"NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN"
slurmctld || fail "slurmctld did not start: $(tail -n 5 "$scratch/slurmctld.log" 2>&1)"
await_pid_file "$scratch/slurmctld.pid" slurmctld 30 "$scratch/slurmctld.log"
slurmd || fail "slurmd did not start: $(tail -n 5 "$scratch/slurmd-$node.log" 2>&1)"
await_pid_file "$scratch/slurmd-$node.pid" slurmd 30 "$scratch/slurmd-$node.log"
await_idle 1 60
echo "ok: slurmctld and slurmd up, node $node idle with $(nproc) CPUs; $mpi build, srun --mpi=$plugin"

# Checks the job ID ended with STATE, and, unless STATE is COMPLETED, with a non-zero exit code.
check_job() {
    local id=$1 want=$2 what=$3 state code
    state=$(job_field "$id" JobState) code=$(job_field "$id" ExitCode)
    [ "$state" = "$want" ] || fail "$what: job $id is $state, not $want (exit code $code)"
    if [ "$want" = COMPLETED ]; then
        [ "$code" = 0:0 ] || fail "$what: job $id completed with exit code $code"
    else
        [ "$code" != 0:0 ] || fail "$what: job $id is $state with exit code 0:0"
    fi
    echo "ok: $what: job $id $state, exit code $code"
}

# Submits the job script sbatchScript from a fresh submission directory with sbatch --wait, as job
# NAME with np tasks; sets submitDir, jobId and status. The variables go into the job's
# environment (sbatch passes its own on).
#   submit NAME [VARIABLE=VALUE...]
submit() {
    local name=$1 start=$SECONDS
    shift
    submitDir=$scratch/submit-$name
    mkdir -p "$submitDir"
    cd "$submitDir" || fail "cannot enter $submitDir"
    jobId=$(env DISTMATRIX_ROOT="$repo" DISTMATRIX_BENCHMARK="$benchmark" "$@" \
        timeout -k 10 "$jobLimit" sbatch --wait --parsable -n "$np" "${overcommit[@]}" \
        --job-name="$name" "${sbatchScript[@]}" 2>sbatch.err)
    status=$?
    jobId=${jobId%%;*}
    [[ $jobId =~ ^[0-9]+$ ]] || fail "$name: sbatch gave no job id: $(cat sbatch.err)"
    [ "$status" -ne 124 ] && [ $((SECONDS - start)) -lt "$jobLimit" ] ||
        fail "$name: still running after $jobLimit s"
}

# The benchmark's lines in a job's log, each once, as one MPI job of several ranks prints them (a
# job of several one-process runs would print each line once per rank): the start, the three sizes
# and its own bit-for-bit check.
check_log() {
    local log=$1 what=$2 line count
    [ -f "$log" ] || fail "$what: no log $log"
    for line in "Starting DistributedMatrix tests..." "Matrix size: 256x256" "Matrix size: 512x512" \
        "Matrix size: 1024x1024" "All tests passed successfully!"; do
        count=$(grep -cxF "$line" "$log")
        [ "$count" -eq 1 ] || fail "$what: $log has '$line' $count times, not once"
    done
}

# benchmark.sbatch with its default launch (srun --mpi=PLUGIN, bound to cores where they fit), and
# with the MPI's own launcher into a results directory given in the environment.
case $mpi in
    mpich) ownLauncher='mpiexec\(\.mpich\|\.hydra\)\?' ;;
    *) ownLauncher=mpirun ;;
esac
for launcher in srun mpirun; do
    results=$scratch/results-$launcher
    sbatchScript=("$repo/scripts/slurm/benchmark.sbatch")
    if [ "$launcher" = srun ]; then
        submit benchmark-srun
        results=$submitDir
    else
        # The program by a path relative to the submission directory, which the job leaves.
        submit benchmark-mpirun DISTMATRIX_LAUNCHER=mpirun DISTMATRIX_RESULTS_DIR="$results" \
            DISTMATRIX_BENCHMARK="$(realpath -m --relative-to="$scratch/submit-benchmark-mpirun" \
                "$benchmark")"
    fi
    what="benchmark.sbatch through $launcher"
    pattern="srun --mpi=$plugin"
    [ "$launcher" = srun ] || pattern=$ownLauncher
    [ "$status" -eq 0 ] || { cat "$submitDir"/*.out; fail "$what: sbatch --wait exit status $status"; }
    check_job "$jobId" COMPLETED "$what"
    cd "$results" || fail "$what: no results directory $results"
    check_results 256 512 1024
    check_log "benchmark-$jobId.log" "$what"
    grep -qx "launch: $pattern .*-n $np.*" "benchmark-$jobId.log" ||
        fail "$what: the log names another launch: $(grep '^launch:' "benchmark-$jobId.log")"
    if [ "${#overcommit[@]}" -eq 0 ]; then
        grep -qx "launch: .*\(--cpu-bind=cores\|--bind-to core\|-bind-to core\).*" "benchmark-$jobId.log" ||
            fail "$what: the ranks are not bound to cores"
    fi
    echo "ok: $what: results.csv with the three sizes, exact check passed"
done

# The scaling study in one allocation: a run at 1, 2 and 3 processes, each with all three sizes.
sbatchScript=("$repo/scripts/slurm/scaling.sbatch")
submit scaling
what="scaling.sbatch"
[ "$status" -eq 0 ] || { cat "$submitDir"/*.out; fail "$what: sbatch --wait exit status $status"; }
check_job "$jobId" COMPLETED "$what"
counts=(1 2 3)
for count in "${counts[@]}"; do
    cd "$submitDir/scaling-runs/np$count" || fail "$what: no run at $count processes"
    check_results 256 512 1024
    check_log output.txt "$what at $count processes"
done
cd "$submitDir" || exit 1
[ "$(tail -n +2 scaling.csv | cut -d, -f1 | uniq | tr '\n' ' ')" = "${counts[*]} " ] ||
    fail "$what: scaling.csv holds other process counts: $(cut -d, -f1 scaling.csv | uniq)"
[ -s scaling.png ] && [ -s "scaling-$jobId.log" ] || fail "$what: no scaling.png or log"
echo "ok: $what: runs at ${counts[*]} processes, scaling.csv and scaling.png"

# The direct launch, as a cluster user would type it.
mkdir -p "$scratch/srun" && cd "$scratch/srun" || exit 1
timeout -k 10 "$jobLimit" srun --mpi="$plugin" -n "$np" "${overcommit[@]}" "$benchmark" >stdout 2>stderr
status=$?
[ "$status" -eq 0 ] || fail "srun --mpi=$plugin -n $np: exit status $status"
check_complete_console
check_results 256 512 1024
echo "ok: srun --mpi=$plugin -n $np: complete run"

# A plugin that the MPI does not speak: no run, nothing written. Open MPI stops in MPI_Init;
# MPICH's ranks would each run alone, and the benchmark refuses that, each task with status 3
# and one line naming Slurm and the plugin.
mkdir -p "$scratch/srun-none" && cd "$scratch/srun-none" || exit 1
what="srun --mpi=none -n $np of the $mpi build"
timeout -k 10 "$jobLimit" srun --mpi=none -n "$np" "${overcommit[@]}" "$benchmark" >stdout 2>stderr
status=$?
[ "$status" -ne 0 ] || fail "$what: exit status 0"
[ ! -e results.csv ] || fail "$what: wrote results.csv"
! grep -q . stdout || fail "$what: the benchmark ran"
if [ "$mpi" = mpich ]; then
    [ "$status" -eq 3 ] || fail "$what: exit status $status, not 3"
    count=$(grep -c "^matrix_benchmark: Slurm started this step with $np tasks, but MPI sees 1 process: srun's --mpi plugin does not match" stderr)
    [ "$count" -eq "$np" ] || fail "$what: $count refusals, not one from each of the $np tasks"
fi
echo "ok: $what: refused with status $status, no results.csv"

# A rank that fails, in a batch job and in a direct launch: the job ends FAILED, the rows written
# before the failure are kept.
sbatchScript=("$repo/scripts/slurm/benchmark.sbatch")
submit fault-batch DISTMATRIX_BENCHMARK="$faults" DISTMATRIX_FAULT=rank=1,size=512
[ "$status" -ne 0 ] || fail "a failing rank in a batch job: sbatch --wait reports success"
check_job "$jobId" FAILED "a failing rank in a batch job"
check_results 256
grep -qxF "Test failed with exception on rank 1: injected fault on rank 1 at size 512" \
    "benchmark-$jobId.log" || fail "a failing rank in a batch job: the log lacks the failure line"

# A job given no program stops before it starts any rank, saying so.
submit no-program DISTMATRIX_BENCHMARK="$scratch/no-such-program"
[ "$status" -ne 0 ] || fail "a batch job without its program: sbatch --wait reports success"
check_job "$jobId" FAILED "a batch job without its program"
grep -q "^benchmark.sbatch: no program at $scratch/no-such-program; build it with" \
    "distmatrix-benchmark-$jobId.out" || fail "a batch job without its program: no message"

# job.sbatch: the example by a path relative to the submission directory, its output in the log
# there; a program's arguments as given, one rank per task, its files in DISTMATRIX_RESULTS_DIR;
# and no program at all.
if [ -n "$example" ]; then
    sbatchScript=("$repo/scripts/slurm/job.sbatch"
        "$(realpath -m --relative-to="$scratch/submit-job-example" "$example")")
    submit job-example
    what="job.sbatch with the example"
    [ "$status" -eq 0 ] || { cat "$submitDir"/*.out; fail "$what: sbatch --wait exit status $status"; }
    check_job "$jobId" COMPLETED "$what"
    [ -s "distmatrix-job-$jobId.out" ] || fail "$what: no distmatrix-job-$jobId.out"
    for line in "processes: $np" "C * 2A equals the dense product: yes" "launch: srun --mpi=$plugin -n $np"; do
        grep -qF "$line" "job-$jobId.log" || fail "$what: job-$jobId.log lacks '$line'"
    done
    count=$(grep -c "^processes: " "job-$jobId.log")
    [ "$count" -eq 1 ] || fail "$what: the count of processes printed $count times, not once"
    echo "ok: $what: one job of $np ranks through srun --mpi=$plugin"
fi

results=$scratch/results-job-args
# shellcheck disable=SC2016 # expanded by the job's shell
sbatchScript=("$repo/scripts/slurm/job.sbatch" sh -c 'printf "[%s]" "$@" >"args-$SLURM_PROCID"'
    sh "two words" "")
submit job-args DISTMATRIX_RESULTS_DIR="$results"
what="job.sbatch with arguments"
[ "$status" -eq 0 ] || { cat "$submitDir"/*.out; fail "$what: sbatch --wait exit status $status"; }
check_job "$jobId" COMPLETED "$what"
[ -f "$results/job-$jobId.log" ] || fail "$what: no job-$jobId.log in $results"
for ((rank = 0; rank < np; rank++)); do
    [ "$(cat "$results/args-$rank" 2>/dev/null)" = "[two words][]" ] ||
        fail "$what: rank $rank got other arguments: $(cat "$results/args-$rank" 2>&1)"
done
[ ! -e "$results/args-$np" ] || fail "$what: more than $np ranks"
echo "ok: $what: $np ranks, each with its arguments as given, their files in the results directory"

sbatchScript=("$repo/scripts/slurm/job.sbatch" "$scratch/no-such-program")
submit job-no-program
check_job "$jobId" FAILED "job.sbatch without its program"
[ "$(job_field "$jobId" ExitCode)" = 2:0 ] || fail "job.sbatch without its program: not status 2"
grep -qxF "job.sbatch: $scratch/no-such-program is not an executable file" \
    "distmatrix-job-$jobId.out" || fail "job.sbatch without its program: no message"
[ ! -e "job-$jobId.log" ] || fail "job.sbatch without its program: started the run"

mkdir -p "$scratch/srun-fault" && cd "$scratch/srun-fault" || exit 1
start=$SECONDS
DISTMATRIX_FAULT=rank=2,size=1024 timeout -k 10 "$jobLimit" srun --mpi="$plugin" -n "$np" \
    "${overcommit[@]}" --job-name=fault-srun "$faults" >stdout 2>stderr
status=$?
[ "$status" -ne 0 ] || fail "a failing rank under srun: srun reports success"
[ "$status" -ne 124 ] && [ $((SECONDS - start)) -lt "$jobLimit" ] ||
    fail "a failing rank under srun: still running"
jobId=$(squeue -h -t all -n fault-srun -o %i | tail -n 1)
[ -n "$jobId" ] || jobId=$(scontrol show jobs -o | sed -n 's/^JobId=\([0-9]*\) JobName=fault-srun .*/\1/p')
check_job "$jobId" FAILED "a failing rank under srun (exit status $status)"
check_results 256 512
echo "ok: a failing rank under srun: results.csv keeps the rows before the failure"
