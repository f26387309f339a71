#!/usr/bin/env bash
# matrix_benchmark across three hosts over real TCP. The hosts are network namespaces on this
# machine (netns_hosts.sh), each with its own host name and its own address on a private test
# subnet, joined by a bridge in a fourth namespace. Open MPI starts its daemons on the hosts
# through netns_rsh_agent in place of ssh, and its processes talk over TCP only. With MPICH's
# mpiexec (hydra) and the programs of an MPICH build, hydra starts its proxies on the hosts through
# the same agent; the processes talk through UCX, which finds that the hosts share one kernel and
# passes the data through shared memory (over TCP alone, UCX_TLS=tcp,self, MPICH 4.0.2 with UCX
# 1.13 hung in MPI_Finalize in half the runs here), so the MPICH run checks the launch across the
# hosts, each host a node of its own to MPI, but not the network, and leaves out the cut link.
#
#   run_multihost.sh BINARY MPIEXEC [TEST_BINARY [NPY_TEST_BINARY [FAILURES_BINARY
#                    [RESULT_TEST_BINARY]]]]
#
# Checks a complete run at one and at two processes per host like the end-to-end test, and one
# with --sum-order ascending; with TEST_BINARY (the distributed matrix tests) it also runs the tests
# of the ascending product across the hosts at one and two processes per host, and those of the
# partial products' order at two per host, where the partials are summed on each host and then
# across the hosts: every process must end with the same bits, in the documented order. With
# NPY_TEST_BINARY (the .npy tests, whose files DISTMATRIX_NPY_FIXTURES names) it runs their round
# trips and damaged files at two processes per host, the hosts sharing this machine's files. With
# FAILURES_BINARY (test_failures) the last host asks for a product kernel that does not exist, and
# every process must refuse every product with that host's refusal, still in step. With
# RESULT_TEST_BINARY (test_distributedresult) the product left distributed must have the whole
# form's bits across the hosts at one and two processes per host, and with the ranks dealt round
# the hosts, so that each host's processes are not neighbours in rank. Then it
# cuts one host's link during a run and checks that the job ends with a non-zero status instead of
# hanging. First of all, a job's processes must land on the hosts asked for. Needs root and
# ip (iproute2); says "skipped: <reason>" and exits with status 77 when namespaces cannot be made.
# Removes everything it created, also when it fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../check_common.sh"
binary=$1 mpiexec=$2 testBinary=${3:-} npyTestBinary=${4:-} failuresBinary=${5:-}
resultTestBinary=${6:-}

skip() {
    echo "skipped: $*"
    exit 77
}
source "$here/netns_hosts.sh"
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
[ -n "${OMPI_ALLOW_RUN_AS_ROOT:-}" ] && [ -n "${OMPI_ALLOW_RUN_AS_ROOT_CONFIRM:-}" ] ||
    skip "Open MPI runs as root only with OMPI_ALLOW_RUN_AS_ROOT and" \
        "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM set"

# Only the namespaces have addresses on it, so it cannot clash with the machine's own networks.
subnet=10.213.7
# A complete run over TCP takes 10 to 20 s here and up to a minute on two cores; a hung one is
# ended at this bound, which keeps the whole script (three runs) inside the test's time limit.
jobLimit=240
# With the keepalive settings below a cut link ends the job in 11 to 13 s here.
cutLimit=60

work=$(mktemp -d)
cleanup() {
    remove_netns_hosts
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
cd "$work" || exit 1
touch stdout stderr

# The process id keeps the names of concurrent runs apart; host names are namespace names.
make_netns_hosts "dmx$$" "$subnet" 3

# Open MPI: TCP between the processes and between the daemons, on the test subnet only. MPICH:
# hydra's proxies reach mpiexec on the subnet (eth0, the hosts' only link). mpiexec starts in the
# first host, as the machine's own namespace has no address on the subnet. Hydra passes the whole
# environment to the processes and places more of them than a host's slots in turn.
if "$mpiexec" --version 2>&1 | grep -q HYDRA; then
    mpi=mpich
    mpiFlags=(-launcher rsh -launcher-exec "$here/netns_rsh_agent" -iface eth0)
    hostFlag=-hosts
    exportFixtures=()
else
    mpi=openmpi
    mpiFlags=(--mca pml ob1 --mca btl tcp,self
              --mca btl_tcp_if_include "$subnet.0/24" --mca oob_tcp_if_include "$subnet.0/24"
              --mca plm_rsh_agent "$here/netns_rsh_agent" --oversubscribe --bind-to none)
    hostFlag=--host
    exportFixtures=(-x DISTMATRIX_NPY_FIXTURES)
fi
# startJob [MPIEXEC ARGUMENTS...] runs the benchmark; runProgram does the same for a command line
# given after its mpiexec arguments and "--".
runProgram() {
    local launch=()
    while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
        launch+=("$1")
        shift
    done
    shift
    host_prefix "${hosts[0]}"
    timeout -k 10 "$jobLimit" "${onHost[@]}" "$mpiexec" "${mpiFlags[@]}" "${launch[@]}" "$@" \
        >stdout 2>stderr
}
startJob() {
    runProgram "$@" -- "$binary"
}
sentBytes() {
    ip netns exec "$1" cat /sys/class/net/eth0/statistics/tx_bytes
}

# The processes go where they are asked: two on each host.
hostList=$(printf "%s:2," "${hosts[@]}")
runProgram "$hostFlag" "${hostList%,}" -n $((2 * ${#hosts[@]})) -- hostname
status=$?
expected=$(printf "%s\n" "${hosts[@]}" "${hosts[@]}" | sort)
[ "$status" -eq 0 ] && [ "$(sort stdout)" = "$expected" ] ||
    fail "the processes of one job on ${#hosts[@]} hosts with 2 each: status $status, ran on $(sort stdout | tr '\n' ' ')"
echo "ok: $mpi's mpiexec places 2 processes on each of ${#hosts[@]} hosts"

for perHost in 1 2; do
    rm -f results.csv
    hostList=$(printf "%s:$perHost," "${hosts[@]}")
    declare -A sentBefore=()
    for host in "${hosts[@]}"; do
        sentBefore[$host]=$(sentBytes "$host")
    done
    start=$SECONDS
    startJob "$hostFlag" "${hostList%,}" -n $((perHost * ${#hosts[@]}))
    status=$?
    what="${#hosts[@]} hosts with $perHost processes each"
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "$what: still running after ${jobLimit} s"
    [ "$status" -eq 0 ] || fail "$what: exit status $status"
    check_complete_console
    check_results 256 512 1024
    # Every host took part: the products' blocks left it through its link, not just the daemons'
    # few kilobytes of control messages (Open MPI; MPICH's pass through shared memory here).
    for host in "${hosts[@]}"; do
        sent=$(($(sentBytes "$host") - ${sentBefore[$host]}))
        [ "$mpi" = mpich ] || [ "$sent" -ge $((1 << 20)) ] || fail "$what: $host sent only $sent bytes"
    done
    echo "ok: complete run on $what in $((SECONDS - start)) s"
done

# The ascending product across the hosts: the benchmark checks it against the sequential product
# bit for bit, and the tests against the dense product on data whose sums depend on their order.
rm -f results.csv
hostList=$(printf "%s:2," "${hosts[@]}")
runProgram "$hostFlag" "${hostList%,}" -n $((2 * ${#hosts[@]})) -- "$binary" --sum-order ascending
status=$?
[ "$status" -eq 0 ] || fail "--sum-order ascending on ${#hosts[@]} hosts: exit status $status"
check_complete_console
check_results 256 512 1024
echo "ok: complete run with --sum-order ascending on ${#hosts[@]} hosts with 2 processes each"
if [ -n "$testBinary" ]; then
    for perHost in 1 2; do
        hostList=$(printf "%s:$perHost," "${hosts[@]}")
        runProgram "$hostFlag" "${hostList%,}" -n $((perHost * ${#hosts[@]})) -- \
            "$testBinary" --gtest_filter='AscendingProduct.*' --gtest_color=no
        status=$?
        [ "$status" -eq 0 ] ||
            fail "the ascending product's tests on ${#hosts[@]} hosts with $perHost each: status $status"
        grep -q '^\[  PASSED  \] [1-9][0-9]* tests\?\.$' stdout ||
            fail "the ascending product's tests on $perHost per host: no PASSED line"
        echo "ok: the ascending product's tests pass on ${#hosts[@]} hosts with $perHost each"
    done
    hostList=$(printf "%s:2," "${hosts[@]}")
    runProgram "$hostFlag" "${hostList%,}" -n $((2 * ${#hosts[@]})) -- \
        "$testBinary" --gtest_filter='PartialsReduction.*:InPlaceProduct.*:MultiplyTransposed.*' \
        --gtest_color=no
    status=$?
    what="the transposed product's tests on ${#hosts[@]} hosts with 2 processes each"
    [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] [1-9][0-9]* tests\?\.$' stdout &&
        ! grep -q 'SKIPPED' stdout || fail "$what: exit status $status"
    echo "ok: $what"
fi

if [ -n "$resultTestBinary" ]; then
    for layout in 1 2 2-dealt; do
        perHost=${layout%%-*}
        hostList=$(printf "%s:$perHost," "${hosts[@]}")
        mapping=()
        if [ "$layout" = 2-dealt ] && [ "$mpi" = mpich ]; then
            # One slot a host: hydra deals the processes round the hosts.
            hostList=$(printf "%s," "${hosts[@]}")
        elif [ "$layout" = 2-dealt ]; then
            mapping=(--map-by node)
        fi
        runProgram "$hostFlag" "${hostList%,}" -n $((perHost * ${#hosts[@]})) "${mapping[@]}" -- \
            "$resultTestBinary" --gtest_color=no
        status=$?
        what="the distributed result's tests on ${#hosts[@]} hosts with $layout each"
        [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] [1-9][0-9]* tests\?\.$' stdout ||
            fail "$what: exit status $status"
        echo "ok: $what"
    done
fi

if [ -n "$npyTestBinary" ]; then
    hostList=$(printf "%s:2," "${hosts[@]}")
    runProgram "$hostFlag" "${hostList%,}" -n $((2 * ${#hosts[@]})) "${exportFixtures[@]}" -- \
        "$npyTestBinary" --gtest_color=no \
        --gtest_filter='DistributedNpy.NumpyFilesRoundTrip:DistributedNpy.DamagedFilesAreRefusedEverywhere'
    status=$?
    what="the .npy tests on ${#hosts[@]} hosts with 2 processes each"
    [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 2 tests\.$' stdout || fail "$what: exit status $status"
    echo "ok: $what"
fi

if [ -n "$failuresBinary" ]; then
    last=$((${#hosts[@]} - 1))
    filter=(--gtest_color=no --gtest_filter='FailureOnOneRank.*Kernel*')
    if [ "$mpi" = mpich ]; then
        # Hydra's hosts are the whole job's: one slot each puts the last process on the last host.
        hostList=$(printf "%s:1," "${hosts[@]}")
        runProgram "$hostFlag" "${hostList%,}" -n "$last" -- "$failuresBinary" "${filter[@]}" : \
            -n 1 env DISTMATRIX_KERNEL=avx3 "$failuresBinary" "${filter[@]}"
    else
        hostList=$(printf "%s:1," "${hosts[@]:0:$last}")
        runProgram --host "${hostList%,}" -n "$last" -- "$failuresBinary" "${filter[@]}" : \
            --host "${hosts[$last]}:1" -n 1 env DISTMATRIX_KERNEL=avx3 "$failuresBinary" "${filter[@]}"
    fi
    status=$?
    what="a kernel that the last of ${#hosts[@]} hosts cannot run"
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "$what: still running after ${jobLimit} s"
    [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 1 test\.$' stdout && ! grep -q 'SKIPPED' stdout ||
        fail "$what: exit status $status"
    echo "ok: $what stops every product on every host"
fi

# MPICH's processes do not use the links here (see the top), so a cut link would not stop them.
if [ "$mpi" = mpich ]; then
    echo "ok: the cut link is left out for MPICH, whose data here passes through shared memory"
    exit 0
fi

# Cut the last host's link once the run is under way: every process has started, and the
# products that follow need that host. Keepalive probes on the daemons' idle connections notice
# the silence; without them the job was seen to hang for minutes.
# stdout is emptied first, so that the wait cannot see the line of the run before.
rm -f results.csv
: >stdout
startJob --host "$(IFS=,; echo "${hosts[*]}")" -n ${#hosts[@]} \
    --mca oob_tcp_keepalive_time 5 --mca oob_tcp_keepalive_intvl 1 \
    --mca oob_tcp_keepalive_probes 3 &
job=$!
until grep -q '^Starting DistributedMatrix tests...$' stdout || ! kill -0 "$job" 2>/dev/null; do
    sleep 0.02
done
kill -0 "$job" 2>/dev/null || fail "the run ended before the link could be cut"
! grep -q '^All tests passed successfully!$' stdout ||
    fail "the run finished before the link could be cut"
ip -n "$switch" link set port3 down || fail "cannot cut the link of ${hosts[2]}"
cut=$(date +%s.%N)
wait "$job"
status=$?
ended=$(awk -v a="$cut" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
[ "$status" -ne 124 ] && [ "$status" -ne 137 ] ||
    fail "a cut link: the job still ran after ${jobLimit} s"
[ "$status" -ne 0 ] || fail "a cut link: the job reports success"
awk -v t="$ended" -v limit="$cutLimit" 'BEGIN { exit !(t <= limit) }' ||
    fail "a cut link: the job ended $ended s after the cut, more than $cutLimit s"
echo "ok: a cut link ends the job with status $status $ended s after the cut"
