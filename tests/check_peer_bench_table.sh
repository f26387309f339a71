#!/usr/bin/env bash
# scripts/peer_bench_table.py on a small recorded run (tests/peer_bench/: Google Benchmark's JSON of
# bench_product at 64 and of bench_distributed at 1 and 2 processes, n = 512 and the parts at
# 2048 without the local product, and no run at 4 processes; run.json describes the run): the
# table must equal expected.md.
#
#   check_peer_bench_table.sh SOURCE_DIR
set -u
source "$(dirname "$0")/check_common.sh"
source=$1
recorded=$source/tests/peer_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

python3 "$source/scripts/peer_bench_table.py" "$recorded" table.md >stdout 2>stderr || fail "exit status $?"
diff -u "$recorded/expected.md" table.md >diff.txt || { cat diff.txt; fail "the table differs"; }
echo "ok: the table of the recorded run is as expected"
