# shellcheck shell=bash
# What every test script shares, sourced by each: fail, the number pattern of the scripts
# (scripts/deps.sh) and the checks of a matrix_benchmark run. The checks read stdout, stderr and
# results.csv in the working directory and end the script through fail at the first difference.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/deps.sh"

csvHeader="MatrixSize,AverageSequentialTime,AverageDistributedTime,AverageSpeedUp"

# Ends the test with FAIL and the reason, and shows stdout and stderr of the working directory
# where they exist.
fail() {
    echo "FAIL: $*"
    local file
    for file in stdout stderr; do
        if [ -f "$file" ]; then
            echo "--- $file"
            cat "$file"
        fi
    done
    exit 1
}

# The console lines of a complete run, in order, never the times, and nothing but blank lines on
# standard error.
check_complete_console() {
    local expected=("Starting DistributedMatrix tests...")
    local n i want lines
    for n in 256 512 1024; do
        expected+=("Matrix size: ${n}x${n}"
                   "^Avg sequential time: ($number) s\$"
                   "^Avg distributed time: ($number) s\$"
                   "^Avg speed up: ($number)\$"
                   "-----------------------------------------")
    done
    expected+=("Results written to results.csv" "All tests passed successfully!")

    ! grep -q . stderr || fail "unexpected standard error output"
    mapfile -t lines <stdout
    [ "${#lines[@]}" -eq "${#expected[@]}" ] ||
        fail "expected ${#expected[@]} console lines, got ${#lines[@]}"
    for i in "${!expected[@]}"; do
        want=${expected[$i]}
        if [[ $want == ^* ]]; then
            [[ ${lines[$i]} =~ $want ]] || fail "line $((i + 1)) '${lines[$i]}' does not match '$want'"
        else
            [ "${lines[$i]}" = "$want" ] || fail "line $((i + 1)) is '${lines[$i]}', not '$want'"
        fi
    done
}

# results.csv holds the header and one row of N and three numbers for each size given, in order.
#   check_results [SIZE...]
check_results() {
    local sizes=("$@") rows r
    [ -f results.csv ] || fail "no results.csv"
    mapfile -t rows <results.csv
    [ "${#rows[@]}" -eq $((${#sizes[@]} + 1)) ] ||
        fail "results.csv has ${#rows[@]} lines, not $((${#sizes[@]} + 1))"
    [ "${rows[0]}" = "$csvHeader" ] || fail "bad header '${rows[0]}'"
    for r in "${!sizes[@]}"; do
        [[ ${rows[$((r + 1))]} =~ ^${sizes[$r]},($number),($number),($number)$ ]] ||
            fail "row $((r + 1)) '${rows[$((r + 1))]}' is not ${sizes[$r]} and three numbers"
    done
    [ "$(tail -c 1 results.csv | od -An -c | tr -d ' ')" = '\n' ] ||
        fail "results.csv lacks a final line feed"
}
