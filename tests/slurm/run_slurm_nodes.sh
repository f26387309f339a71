#!/usr/bin/env bash
# One job across two Slurm nodes: two slurmd, each on a host of its own made of network and UTS
# namespaces on this machine (tests/multihost/netns_hosts.sh), with slurmctld on the first:
#
#   run_slurm_nodes.sh BENCHMARK
#
# Runs srun -N 2 of the benchmark and benchmark.sbatch on both nodes, with srun's plugin of the
# benchmark's MPI (pmix for Open MPI, pmi2 for MPICH). Each must be one MPI job across both nodes:
# the benchmark's lines appear once and results.csv has one writer. Open MPI's ranks talk TCP on
# the test subnet; MPICH's (through UCX) share memory, as the two hosts share one kernel. Needs root; installs slurm-wlm and munge where they are missing. Says
# "skipped: <reason>" and exits with status 77 when it cannot run. Stops every daemon it started,
# by its pid file, and removes the hosts and the scratch directory, also when a check fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$here/../check_common.sh"
source "$here/slurm_common.sh"
source "$here/../multihost/netns_hosts.sh"
benchmark=$1

require_slurm_root
unset DISTMATRIX_LAUNCHER DISTMATRIX_SRUN_MPI
plugin=$(srun_mpi_plugin "$benchmark")
jobLimit=180
subnet=10.213.9
# Two ranks on each node where it has two CPUs, else one.
perNode=2
[ "$(nproc)" -ge 2 ] || perNode=1
np=$((2 * perNode))

scratch=
head=()
cleanup() {
    stop_slurm "${head[@]}"
    remove_netns_hosts
    [ -z "$scratch" ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The process id keeps the names of concurrent runs apart; node names are host names.
make_netns_hosts "dms$$" "$subnet" 2
start_munge
nodeLines=
for i in "${!hosts[@]}"; do
    nodeLines+="NodeName=${hosts[$i]} NodeAddr=$subnet.$((i + 1)) CPUs=$(nproc) State=UNKNOWN"$'\n'
done
write_slurm_conf "${hosts[0]}" "$subnet.1" "$(IFS=,; echo "${hosts[*]}")" <<<"$nodeLines"
# The clients run on the first host, where the controller is.
host_prefix "${hosts[0]}"
head=("${onHost[@]}")
"${head[@]}" slurmctld ||
    fail "slurmctld did not start: $(tail -n 5 "$scratch/slurmctld.log" 2>&1)"
await_pid_file "$scratch/slurmctld.pid" slurmctld 30 "$scratch/slurmctld.log"
# slurmd sets up its cgroup plugin even where nothing uses it, and stops without the cgroups. Each
# gets a temporary directory of its own, as on separate machines.
for host in "${hosts[@]}"; do
    host_prefix "$host" --keep-sys
    mkdir -p "$scratch/tmp-$host"
    # shellcheck disable=SC2016 # the inner shell expands these
    "${onHost[@]}" sh -c 'mount --bind "$1" "$2" && exec slurmd' sh "$scratch/tmp-$host" \
        "$scratch/tmp" ||
        fail "slurmd did not start on $host: $(tail -n 5 "$scratch/slurmd-$host.log" 2>&1)"
    await_pid_file "$scratch/slurmd-$host.pid" slurmd 30 "$scratch/slurmd-$host.log"
done
await_idle 2 60 "${head[@]}"
echo "ok: slurmctld on ${hosts[0]}, slurmd on ${hosts[*]}, both idle"

# The ranks talk TCP on the test subnet, the only network the hosts have.
export OMPI_MCA_pml=ob1 OMPI_MCA_btl=tcp,self OMPI_MCA_btl_tcp_if_include=$subnet.0/24
export OMPI_MCA_oob_tcp_if_include=$subnet.0/24

# Checks that job ID completed on both nodes.
check_two_nodes() {
    local id=$1 what=$2 state code nodes
    state=$(job_field "$id" JobState "${head[@]}") code=$(job_field "$id" ExitCode "${head[@]}")
    nodes=$(job_field "$id" NumNodes "${head[@]}")
    [ "$state" = COMPLETED ] && [ "$code" = 0:0 ] ||
        fail "$what: job $id is $state with exit code $code"
    [ "$nodes" = 2 ] || fail "$what: job $id ran on $nodes nodes, not 2"
    echo "ok: $what: job $id COMPLETED on $(job_field "$id" NodeList "${head[@]}")"
}

mkdir -p "$scratch/srun" && cd "$scratch/srun" || exit 1
timeout -k 10 "$jobLimit" "${head[@]}" srun --mpi="$plugin" -N 2 -n "$np" --job-name=two-nodes \
    "$benchmark" >stdout 2>stderr
status=$?
if [ "$status" -ne 0 ]; then
    tail -n 15 "$scratch"/slurmd-*.log
    fail "srun --mpi=$plugin -N 2 -n $np: exit status $status"
fi
check_complete_console
check_results 256 512 1024
jobId=$("${head[@]}" squeue -h -t all -n two-nodes -o %i | tail -n 1)
check_two_nodes "$jobId" "srun --mpi=$plugin -N 2 -n $np"

mkdir -p "$scratch/batch" && cd "$scratch/batch" || exit 1
jobId=$(DISTMATRIX_ROOT="$repo" DISTMATRIX_BENCHMARK="$benchmark" timeout -k 10 "$jobLimit" \
    "${head[@]}" sbatch --wait --parsable -N 2 -n "$np" "$repo/scripts/slurm/benchmark.sbatch" \
    2>sbatch.err)
status=$?
jobId=${jobId%%;*}
[[ $jobId =~ ^[0-9]+$ ]] || fail "benchmark.sbatch on 2 nodes: no job id: $(cat sbatch.err)"
[ "$status" -eq 0 ] || { cat ./*.out; fail "benchmark.sbatch on 2 nodes: exit status $status"; }
check_results 256 512 1024
log=benchmark-$jobId.log
for line in "Starting DistributedMatrix tests..." "All tests passed successfully!"; do
    [ "$(grep -cxF "$line" "$log")" -eq 1 ] ||
        fail "benchmark.sbatch on 2 nodes: $log has '$line' $(grep -cxF "$line" "$log") times, not once"
done
grep -qx "launch: srun --mpi=$plugin -n $np .*" "$log" ||
    fail "benchmark.sbatch on 2 nodes: the log names another launch: $(grep '^launch:' "$log")"
check_two_nodes "$jobId" "benchmark.sbatch -N 2 -n $np"
