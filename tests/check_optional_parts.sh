#!/usr/bin/env bash
# Configures the source tree as a user without Google Benchmark and zlib would (both hidden from
# find_package): configure must succeed, say what it leaves out and why, and make no target that
# needs them.
#
#   check_optional_parts.sh SOURCE_DIR CXX MPI_C_COMPILER
set -u
source "$(dirname "$0")/check_common.sh"
sourceDir=$1 cxx=$2 mpicc=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cmake -S "$sourceDir" -B build -DCMAKE_CXX_COMPILER="$cxx" -DMPI_C_COMPILER="$mpicc" \
    -DDISTMATRIX_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON >stdout 2>stderr || fail "configure failed"
for said in "Benchmarks: Google Benchmark not found, so bench_product, bench_distributed and bench_argument_check are left out" \
    "Examples: zlib not found, so mlp_digits and its tests are left out"; do
    grep -qF -- "$said" stdout || fail "configure does not say: $said"
done
# Each target of the build has its folder NAME.dir under CMakeFiles.
made() { [ -n "$(find build -type d -name "$1.dir" -print -quit)" ]; }
for target in bench_product bench_distributed bench_argument_check mlp_digits; do
    ! made "$target" || fail "the target $target was made without its dependency"
done
for target in distmatrix matrix_benchmark bench_distribute_memory distributed_product; do
    made "$target" || fail "the target $target is missing"
done
echo "ok: configure leaves out the benchmarks and the example that need what is missing"
