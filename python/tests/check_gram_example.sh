#!/usr/bin/env bash
# Runs examples/python/gram.py at 1 and 3 processes: each run must match numpy.cov, and both must
# print the same covariance digest (the same bits at every process count).
#
#   check_gram_example.sh PYTHON EXAMPLE DIGITS_CSV_GZ MPIEXEC [MPIEXEC_OPTION...]
set -euo pipefail
python=$1 example=$2 data=$3 mpiexec=$4
shift 4
digests=()
for np in 1 3; do
    output=$("$mpiexec" -n "$np" "$@" "$python" "$example" "$data")
    echo "$output"
    grep -qx "processes: $np, samples: 1797, features: 64" <<<"$output"
    grep -qx "matches numpy.cov: yes" <<<"$output"
    digests+=("$(sed -n 's/^covariance digest: //p' <<<"$output")")
done
[ -n "${digests[0]}" ] && [ "${digests[0]}" = "${digests[1]}" ] || {
    echo "the covariance differs between 1 and 3 processes: ${digests[*]}" >&2
    exit 1
}
