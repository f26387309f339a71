#!/usr/bin/env bash
# Failure paths of matrix_benchmark: one rank throws at a chosen size, and the job must end
# with status 1 soon after, keeping the rows of the sizes finished before the failure.
#
#   check_faults.sh FAULTS_BINARY PRODUCTION_BINARY MPIEXEC [MPIEXEC FLAGS...]
#
# FAULTS_BINARY is the test build that reads DISTMATRIX_FAULT="rank=R,size=N"; the production
# program must hold no trace of that code.
set -u
source "$(dirname "$0")/check_common.sh"
faults=$1 production=$2
shift 2

# A job stranded by the failure is ended at this many seconds and counts as hung.
jobLimit=60
# The fault comes right after the last row is written, and the job ends at most a second later
# here; the rest allows for a loaded two-core machine.
endLimit=15

grep -q DISTMATRIX_FAULT "$faults" || fail "$faults holds no injection code"
! grep -q DISTMATRIX_FAULT "$production" ||
    fail "the production program $production holds injection code"
echo "ok: only the test build holds the injection code"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# processes, DISTMATRIX_FAULT, the sizes finished before it
cases=(
    "2|rank=0,size=512|256"
    "3|rank=1,size=512|256"
    "2|rank=1,size=256|"
    "3|rank=2,size=1024|256 512"
    "1|rank=0,size=1024|256 512"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r np fault finished <<<"$entry"
    rm -rf "${work:?}"/* && cd "$work" || exit 1
    start=$(date +%s.%N)
    DISTMATRIX_FAULT=$fault timeout -k 10 "$jobLimit" "$@" -n "$np" "$faults" >stdout 2>stderr
    status=$?
    end=$(date +%s.%N)
    what="fault $fault at $np processes"

    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "$what: still running after ${jobLimit} s"
    [ "$status" -eq 1 ] || fail "$what: exit status $status, not 1"
    rankNumber=${fault#rank=} rankNumber=${rankNumber%%,*} size=${fault##*size=}
    # Rank 0's line is unchanged; any other failing rank names itself, and only the failing
    # rank reports.
    reason="injected fault on rank $rankNumber at size $size"
    if [ "$rankNumber" -eq 0 ]; then
        line="Test failed with exception: $reason"
    else
        line="Test failed with exception on rank $rankNumber: $reason"
    fi
    grep -qxF "$line" stderr || fail "$what: no line '$line'"
    [ "$(grep -c 'Test failed with exception' stderr)" -eq 1 ] ||
        fail "$what: more than one failure line"
    ! grep -q '^All tests passed successfully!$' stdout || fail "$what: reports success"
    # shellcheck disable=SC2086 # the list of sizes splits into one argument each
    check_results $finished
    afterRow=$(awk -v a="$(date -r results.csv +%s.%N)" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    awk -v t="$afterRow" -v limit="$endLimit" 'BEGIN { exit !(t <= limit) }' ||
        fail "$what: the job ended $afterRow s after the last row, more than ${endLimit} s"
    echo "ok: $what ends with status 1 after $(awk -v a="$start" -v b="$end" \
        'BEGIN { printf "%.1f", b - a }') s, $afterRow s after the last row; rows: ${finished:-none}"
done

# A malformed setting stops every rank before results.csv is opened.
for fault in "rank=1" "rank=1,size=" "rank=-1,size=512" "rank=1,size=512x" "rank=01,size=512" \
    "size=512,rank=1"; do
    rm -rf "${work:?}"/* && cd "$work" || exit 1
    DISTMATRIX_FAULT=$fault timeout -k 10 "$jobLimit" "$@" -n 2 "$faults" >stdout 2>stderr
    status=$?
    what="malformed DISTMATRIX_FAULT '$fault'"
    [ "$status" -eq 1 ] || fail "$what: exit status $status, not 1"
    line="Test failed with exception: DISTMATRIX_FAULT must be \"rank=R,size=N\", not \"$fault\""
    grep -qxF "$line" stderr || fail "$what: no line '$line'"
    [ ! -e results.csv ] || fail "$what: results.csv was created"
done
echo "ok: malformed settings are refused"
