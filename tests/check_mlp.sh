#!/usr/bin/env bash
# End-to-end checks of mlp_digits, each in a fresh temporary directory.
#
#   check_mlp.sh MODE BINARY DATA MPIEXEC [MPIEXEC FLAGS...]
#
# MODE train:     3 epochs at 1 and at 3 processes (3 does not divide the batch of 32, nor the
#                 1438 training samples): each run's test accuracy reaches 0.85 (chance is 0.1; the
#                 runs are deterministic and reach 0.889, so the margin only absorbs changes of
#                 the code's rounding), mlp.csv has its header and a row per epoch, and both runs
#                 end with the same weights hash.
# MODE bad-input: bad options exit 2 with the usage; damaged or missing data files exit 1 naming
#                 the problem, and no run prints a result line.
set -u
mode=$1 binary=$2 data=$3
shift 3
mpiexec=("$@")

fail() {
    echo "FAIL: $*" >&2
    for file in stdout stderr; do
        [ -f "$file" ] && { echo "--- $file" >&2; cat "$file" >&2; }
    done
    exit 1
}

[ -f "$data" ] || fail "no data file at $data: scripts/fetch-digits fetches it"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

case $mode in
    train)
        declare -A hashes
        for np in 1 3; do
            "${mpiexec[@]}" -n "$np" "$binary" --epochs 3 --data "$data" >stdout 2>stderr
            status=$?
            [ "$status" -eq 0 ] || fail "exit status $status at $np processes"
            last=$(tail -n 1 stdout)
            [[ $last =~ ^test\ accuracy\ ([01]\.[0-9]{3}),\ weights\ ([0-9a-f]{16})$ ]] ||
                fail "the last line at $np processes is '$last'"
            accuracy=${BASH_REMATCH[1]}
            hashes[$np]=${BASH_REMATCH[2]}
            awk -v a="$accuracy" 'BEGIN { exit !(a >= 0.85) }' ||
                fail "test accuracy $accuracy at $np processes is below 0.85"
            [ "$(grep -c '^epoch [0-9]*: loss ' stdout)" -eq 3 ] ||
                fail "not one progress line per epoch at $np processes"
            [ "$(head -n 1 mlp.csv)" = "epoch,loss,train_accuracy,test_accuracy,seconds" ] ||
                fail "mlp.csv header is '$(head -n 1 mlp.csv)'"
            rows=$(grep -cE '^[1-3],[0-9.]+,[01]\.[0-9]+,[01]\.[0-9]+,[0-9.]+$' mlp.csv)
            [ "$rows" -eq 3 ] && [ "$(wc -l <mlp.csv)" -eq 4 ] ||
                fail "mlp.csv at $np processes does not hold 3 well-formed rows"
            echo "$np processes: $last"
        done
        [ "${hashes[1]}" = "${hashes[3]}" ] ||
            fail "the weights differ: ${hashes[1]} at 1 process, ${hashes[3]} at 3"
        echo "ok: the same weights at 1 and 3 processes"
        ;;
    bad-input)
        # Bad options: each row is the arguments, then the message expected on standard error.
        options=(
            "--epochs 0|--epochs needs a whole number from 1 to 1000000, not '0'"
            "--epochs 3x|--epochs needs a whole number from 1 to 1000000, not '3x'"
            "--hidden 99999999999|--hidden needs a whole number from 1 to 4096, not '99999999999'"
            "--batch -4|--batch needs a whole number from 1 to 1000000, not '-4'"
            "--rate 0|--rate needs a positive number, not '0'"
            "--rate nan|--rate needs a positive number, not 'nan'"
            "--sum-order random|--sum-order is partials or ascending, not 'random'"
            "--epochs|--epochs needs a value"
            "--data=|--data needs a file name"
            "--learning-rate 1|unknown option '--learning-rate'"
        )
        for row in "${options[@]}"; do
            read -r -a args <<<"${row%%|*}"
            expected="mlp_digits: ${row#*|}"
            "${mpiexec[@]}" -n 2 "$binary" --data "$data" "${args[@]}" >stdout 2>stderr
            status=$?
            [ "$status" -eq 2 ] || fail "'${row%%|*}' exits with $status, not 2"
            grep -qxF -- "$expected" stderr || fail "'${row%%|*}' does not print: $expected"
            grep -q '^usage: mlp_digits ' stderr || fail "'${row%%|*}' prints no usage"
        done

        # Damaged data: each case makes a file, then names the message expected.
        good=$(gzip -dc "$data") || fail "cannot decompress $data"
        size=$(stat -c %s "$data")
        head -c $((size / 2)) "$data" >truncated.gz
        cp "$data" flipped.gz
        # A changed byte in the deflate stream fails zlib's checks (or the CRC at the end).
        printf '\xff' | dd of=flipped.gz bs=1 seek=$((size / 2)) conv=notrunc status=none
        printf '%s\n' "$good" >plain.csv
        { printf '%s\n' "$good" | head -n 5; echo "1,2,3"; } | gzip >short-row.gz
        { printf '%s\n' "$good" | head -n 5; printf '%s\n' "$good" | sed -n 6p | sed 's/,[0-9]*$/,12/'; } |
            gzip >bad-label.gz
        { printf '%s\n' "$good" | head -n 2 | sed '2s/^0,/17,/'; } | gzip >bad-pixel.gz
        : | gzip >empty.gz
        printf '%s\n' "$good" | head -n 4 | gzip >four.gz
        # Two gzip streams one after the other are one data file (the error is on the second's
        # last line); anything else after the stream is not.
        { printf '%s\n' "$good" | head -n 3 | gzip
          { printf '%s\n' "$good" | sed -n 4,9p; echo "1,2,3"; } | gzip; } >two-streams.gz
        { cat "$data"; printf 'garbage'; } >trailing.gz
        # Fields that are not plain decimal integers, as the first pixel of line 3.
        fields=(0x0 ' 0' '+1' '5.0' '1e1' '-0' '')
        for f in "${!fields[@]}"; do
            { printf '%s\n' "$good" | head -n 2
              printf '%s\n' "$good" | sed -n 3p | sed "s/^[0-9]*,/${fields[$f]},/"; } | gzip >field$f.gz
        done
        cases=(
            "missing.gz|cannot open the data file missing.gz: No such file or directory"
            "truncated.gz|the data file truncated.gz is damaged: "
            "flipped.gz|the data file flipped.gz is damaged: "
            "plain.csv|the data file plain.csv is not gzip-compressed"
            "short-row.gz|short-row.gz, line 6: expected 65 values (64 pixels and a label), found 3"
            "bad-label.gz|bad-label.gz, line 6: the label is 12, not a digit"
            "bad-pixel.gz|bad-pixel.gz, line 2: field 1 is '17', not a whole number from 0 to 16"
            "empty.gz|the data file empty.gz holds 0 samples, too few to split into training and test sets"
            "four.gz|the data file four.gz holds 4 samples, too few to split into training and test sets"
            "two-streams.gz|two-streams.gz, line 10: expected 65 values (64 pixels and a label), found 3"
            "trailing.gz|the data file trailing.gz has 7 bytes of trailing data after the gzip stream"
        )
        for f in "${!fields[@]}"; do
            cases+=("field$f.gz|field$f.gz, line 3: field 1 is '${fields[$f]}', not a whole number from 0 to 16")
        done
        for row in "${cases[@]}"; do
            file=${row%%|*}
            expected="mlp_digits: ${row#*|}"
            "${mpiexec[@]}" -n 2 "$binary" --epochs 1 --data "$file" >stdout 2>stderr
            status=$?
            [ "$status" -eq 1 ] || fail "$file: exit status $status, not 1"
            grep -qF -- "$expected" stderr || fail "$file: does not print: $expected"
            ! grep -q '^test accuracy' stdout || fail "$file: a result line despite the bad data"
        done
        echo "ok: ${#options[@]} bad options and ${#cases[@]} bad data files refused"
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac
