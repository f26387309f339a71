# Sourced by the scripts: installs missing Debian packages when run as root, and otherwise stops
# with the exact apt-get line to run.
#
#   ensure_packages PACKAGE...
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Open MPI refuses to start as root unless told twice that it is meant.
require_mpi_user() {
    if [ "$(id -u)" -eq 0 ] &&
        { [ -z "${OMPI_ALLOW_RUN_AS_ROOT:-}" ] || [ -z "${OMPI_ALLOW_RUN_AS_ROOT_CONFIRM:-}" ]; }; then
        echo "Open MPI does not run as root. Run this as an ordinary user, or, if you mean it:" >&2
        echo "  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1" >&2
        exit 1
    fi
}

# What the build needs, and what the tests need beside it.
BUILD_PACKAGES=(g++ make cmake openmpi-bin libopenmpi-dev)
TEST_PACKAGES=(libgtest-dev libbenchmark-dev valgrind binutils iproute2 pkgconf gnuplot-nox
               libopenblas-dev libscalapack-openmpi-dev)
# What scripts/bench needs beside the build: the benchmarks' libraries and python3 for the table.
BENCH_PACKAGES=(libbenchmark-dev libopenblas-dev libscalapack-openmpi-dev python3)

# Builds matrix_benchmark alone in build/benchmark of the source tree $1 (no tests, benchmarks or
# examples, so neither GoogleTest nor Google Benchmark need be installed) and prints its path.
build_matrix_benchmark() {
    local build=$1/build/benchmark
    cmake -S "$1" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDISTMATRIX_BUILD_TESTS=OFF \
        -DDISTMATRIX_BUILD_BENCH=OFF -DDISTMATRIX_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" --target matrix_benchmark --parallel "$(nproc)" >/dev/null
    echo "$build/src/matrix_benchmark"
}
