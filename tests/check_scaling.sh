#!/usr/bin/env bash
# scripts/scaling end to end, in a fresh temporary directory.
#
#   check_scaling.sh ok SCALING BENCHMARK    runs at 1 and 2 processes; checks scaling.csv's rows
#                                            and that scaling.png is a real PNG
#   check_scaling.sh bad SCALING BENCHMARK   bad counts, a missing benchmark and a failing run:
#                                            each exits non-zero with a clear message and leaves
#                                            no scaling.csv or scaling.png
set -u
source "$(dirname "$0")/check_common.sh"
mode=$1 scaling=$2 benchmark=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

if [ "$mode" = ok ]; then
    "$scaling" --benchmark "$benchmark" 1 2 >stdout 2>stderr || fail "exit status $?"
    grep -q '^run 1/2: 1 process$' stdout || fail "no progress line for the first run"
    grep -q '^run 2/2: 2 processes (last run took [0-9]* s)$' stdout ||
        fail "no progress line for the second run"
    mapfile -t rows <scaling.csv
    [ "${#rows[@]}" -eq 7 ] || fail "scaling.csv has ${#rows[@]} lines, not 7"
    [ "${rows[0]}" = "processes,size,sequential_time,distributed_time,speed_up,efficiency" ] ||
        fail "bad header '${rows[0]}'"
    r=1
    for np in 1 2; do
        for n in 256 512 1024; do
            row=${rows[$r]}
            [[ $row =~ ^$np,$n,($number),($number),($number),($number)$ ]] ||
                fail "row $r '$row' is not $np,$n and four numbers"
            # The efficiency is the speed-up per process.
            awk -F, -v np="$np" '{ d = $5 / np - $6; exit (d < -1e-5 * $6 || d > 1e-5 * $6) }' \
                <<<"$row" || fail "row $r: efficiency is not speed-up / $np"
            r=$((r + 1))
        done
        [ -f "scaling-runs/np$np/results.csv" ] || fail "no scaling-runs/np$np/results.csv"
    done
    [ "$(head -c 8 scaling.png | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
        fail "scaling.png does not start with the PNG signature"
    # A plot with axes, lines and labels is tens of KB; an empty canvas is far less.
    size=$(stat -c %s scaling.png)
    [ "$size" -gt 8000 ] || fail "scaling.png has only $size bytes"
    echo "ok: scaling.csv has 6 rows and scaling.png is a PNG of $size bytes"
    exit 0
fi

# A benchmark that starts a results.csv and then fails.
printf '#!/bin/sh\necho MatrixSize > results.csv\nexit 3\n' >failing_benchmark
chmod +x failing_benchmark
cases=(
    "x|a process count must be a positive whole number, not 'x'"
    "0|a process count must be a positive whole number, not '0'"
    "1 -1|a process count must be a positive whole number, not '-1'"
    "--benchmark ./missing 1|no matrix_benchmark program at './missing'"
    "--benchmark ./failing_benchmark 1|the run at 1 process failed"
    "--sum-order fast 1|--sum-order must be ascending or partials, not 'fast'"
)
for entry in "${cases[@]}"; do
    args=${entry%%|*} message=${entry#*|}
    # shellcheck disable=SC2086  # the arguments are words on purpose
    if [[ $args == --benchmark* ]]; then
        "$scaling" $args >stdout 2>stderr
    else
        "$scaling" --benchmark "$benchmark" $args >stdout 2>stderr
    fi
    status=$?
    [ "$status" -ne 0 ] || fail "'$args': exit status 0"
    grep -qF "scripts/scaling: $message" stderr || fail "'$args': no message '$message'"
    for file in scaling.csv scaling.png scaling.??????; do
        [ ! -e "$file" ] || fail "'$args' left $file behind"
    done
    echo "ok: '$args' fails with status $status: $message"
done

# --sum-order reaches every run: a benchmark that records its arguments, then fails.
printf '#!/bin/sh\necho "$@" >> ../../arguments.txt\nexit 3\n' >recording_benchmark
chmod +x recording_benchmark
"$scaling" --benchmark ./recording_benchmark --sum-order ascending 1 >stdout 2>stderr
[ "$(cat arguments.txt)" = "--sum-order ascending" ] ||
    fail "the benchmark was run with '$(cat arguments.txt)', not '--sum-order ascending'"
echo "ok: --sum-order ascending reaches the benchmark"
