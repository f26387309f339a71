#!/usr/bin/env bash
# scripts/peer_bench_table.py on a small recorded run (tests/peer_bench/: Google Benchmark's JSON of
# bench_product at 64 and of bench_distributed at 1 and 2 processes, n = 512 and the parts at
# 2048 without the local product, and no run at 4 processes; run.json describes the run): the
# table must equal expected.md. And docs/peer-bench.md must be the table of the JSON in
# docs/peer-bench/, so that the published figures are the recorded ones.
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
# The published table is the one its committed JSON makes.
python3 "$source/scripts/peer_bench_table.py" "$source/docs/peer-bench" published.md \
    >stdout 2>stderr || fail "exit status $? on docs/peer-bench"
diff -u "$source/docs/peer-bench.md" published.md >diff.txt ||
    { cat diff.txt; fail "docs/peer-bench.md is not the table of docs/peer-bench/"; }
echo "ok: the table of the recorded run is as expected, and docs/peer-bench.md is its JSON's"
