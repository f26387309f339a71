# shellcheck shell=bash
# Sourced by the scripts and by the test checks: Debian packages, the MPI user, the placement of
# ranks, the number pattern of the checks and the preset builds.

# Installs missing Debian packages when run as root, and otherwise stops with the exact apt-get
# line to run.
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

# Stops the calling script when mpiexec is not on PATH, so that it says so before it builds
# anything rather than after.
require_mpiexec() {
    command -v mpiexec >/dev/null 2>&1 && return 0
    echo "scripts/${0##*/}: mpiexec is not on PATH: install an MPI (openmpi-bin) or add the" \
        "directory that holds mpiexec to PATH" >&2
    exit 1
}

# What the build needs, and what the tests need beside it.
BUILD_PACKAGES=(gcc g++ make cmake openmpi-bin libopenmpi-dev zlib1g-dev)
# python3-numpy writes and checks the .npy files of the file tests; util-linux brings unshare and
# mount for the full-disk test; pybind11, mpi4py and pytest build and test the Python module.
TEST_PACKAGES=(libgtest-dev libbenchmark-dev valgrind binutils iproute2 pkgconf gnuplot-nox
               python3 python3-numpy util-linux mount libopenblas-dev libscalapack-openmpi-dev
               python3-mpi4py python3-pybind11 pybind11-dev python3-pytest)
# The second MPI implementation that CI builds and runs the MPI tests against (.ci/run).
MPICH_PACKAGES=(mpich libmpich-dev)
# What scripts/mlp needs beside the build: the plot.
MLP_PACKAGES=(gnuplot-nox)
# What scripts/peer-bench needs beside the build: the benchmarks' libraries and python3 for the table.
BENCH_PACKAGES=(libbenchmark-dev libopenblas-dev libscalapack-openmpi-dev python3)
# Optional for scripts/peer-bench, which runs the numpy and mpi4py peer only when they are installed.
BENCH_OPTIONAL_PACKAGES=(python3-numpy python3-mpi4py)

# A number as the program prints it (std::ostream's default form) or as a check reads it: an
# optional sign, digits with an optional point and exponent, or inf or nan.
number='[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?|[-+]?inf|[-+]?nan'

# Sets the array placement to mpiexec's placement options for NP processes on CORES cores: each
# rank bound to a core when they fit (it keeps its core and its caches), unbound when they do not
# or when BIND is none (on a shared machine the first cores may be busy).
#
#   choose_placement NP CORES [core|none] [CPUS]
#
# With CPUS (a list like 6-13, whose number of CPUs is CORES), bound ranks go one to each CPU of
# the list in turn.
choose_placement() {
    local np=$1 cores=$2 bind=${3:-core} cpus=${4:-}
    if [ "$bind" = core ] && [ "$np" -le "$cores" ] && [ -n "$cpus" ]; then
        placement=(--cpu-list "$cpus" --bind-to cpu-list:ordered)
    elif [ "$bind" = core ] && [ "$np" -le "$cores" ]; then
        placement=(--bind-to core --map-by core)
    else
        placement=(--oversubscribe --bind-to none)
    fi
}

# What the Slurm tests need: a controller, a node daemon, their authentication service, and the
# PMIx library that srun --mpi=pmix opens by its development name (libpmix.so).
SLURM_PACKAGES=(slurm-wlm munge libpmix-dev)

# The MPI that PROGRAM is linked against, as its libraries show: mpich, or openmpi for any other
# program and for none. ldd's list is read whole: grep -q in a pipe would stop reading at the
# match, and a caller's pipefail would then count ldd's broken pipe as no match.
#
#   program_mpi [PROGRAM]
program_mpi() {
    local libraries=
    [ -z "${1:-}" ] || libraries=$(ldd "$1" 2>/dev/null) || libraries=
    if [[ $libraries == *libmpich* ]]; then
        echo mpich
    else
        echo openmpi
    fi
}

# MPICH's own launcher (hydra): Debian's mpiexec.mpich, else mpiexec.hydra, else mpiexec.
mpich_mpiexec() {
    local name
    for name in mpiexec.mpich mpiexec.hydra; do
        command -v "$name" >/dev/null 2>&1 && { echo "$name"; return 0; }
    done
    echo mpiexec
}

# The plugin by which srun starts the ranks of PROGRAM, the one its MPI speaks: pmi2 for a program
# linked against MPICH, pmix for one linked against Open MPI (program_mpi).
# DISTMATRIX_SRUN_MPI overrides it.
#
#   srun_mpi_plugin [PROGRAM]
srun_mpi_plugin() {
    if [ -n "${DISTMATRIX_SRUN_MPI:-}" ]; then
        echo "$DISTMATRIX_SRUN_MPI"
    elif [ "$(program_mpi "${1:-}")" = mpich ]; then
        echo pmi2
    else
        echo pmix
    fi
}

# Inside a Slurm allocation, sets the array launch to the command that starts NP ranks of a
# program: srun --mpi=PLUGIN where this srun has the plugin that the program's MPI speaks
# (srun_mpi_plugin; the direct launch), else that MPI's own launcher, which takes the
# allocation's nodes and slots from Slurm: Open MPI's mpirun, or MPICH's mpiexec (mpich_mpiexec;
# Open MPI's mpirun would start each rank of an MPICH program as a job of its own).
# DISTMATRIX_LAUNCHER=srun or mpirun picks one. Ranks are bound one to a core when they fit in the
# allocation's CPUs, unless BIND is none; more ranks than CPUs run unbound, overcommitted.
#
#   choose_slurm_launch NP [core|none] [PROGRAM]
choose_slurm_launch() {
    local np=$1 bind=${2:-core} cpus=0 over=no field count times launcher=${DISTMATRIX_LAUNCHER:-}
    local plugin mpi
    plugin=$(srun_mpi_plugin "${3:-}") mpi=$(program_mpi "${3:-}")
    # SLURM_JOB_CPUS_PER_NODE reads like 4(x2),3: four CPUs on each of two nodes, three on a third.
    # Outside an allocation the CPUs are this machine's.
    for field in ${SLURM_JOB_CPUS_PER_NODE:+${SLURM_JOB_CPUS_PER_NODE//,/ }}; do
        count=${field%%(*} times=1
        [[ $field != *"(x"* ]] || times=${field#*(x} times=${times%)}
        cpus=$((cpus + count * times))
    done
    [ -n "${SLURM_JOB_CPUS_PER_NODE:-}" ] || cpus=$(nproc)
    [ "$np" -le "$cpus" ] || { over=yes bind=none; }
    if [ -z "$launcher" ]; then
        launcher=mpirun
        if command -v srun >/dev/null && srun --mpi=list 2>&1 | grep -qw "$plugin"; then
            launcher=srun
        fi
    fi
    case $launcher in
        srun)
            launch=(srun --mpi="$plugin" -n "$np")
            [ "$bind" = core ] && launch+=(--cpu-bind=cores) || launch+=(--cpu-bind=none)
            [ "$over" = no ] || launch+=(--overcommit)
            ;;
        mpirun)
            if [ "$mpi" = mpich ]; then
                # hydra places ranks beyond the slots without being told.
                launch=("$(mpich_mpiexec)" -n "$np")
                [ "$bind" = core ] && launch+=(-bind-to core -map-by core) || launch+=(-bind-to none)
                return 0
            fi
            launch=(mpirun -n "$np")
            [ "$bind" = core ] && launch+=(--bind-to core --map-by core) || launch+=(--bind-to none)
            [ "$over" = no ] || launch+=(--oversubscribe)
            ;;
        *)
            echo "DISTMATRIX_LAUNCHER must be srun or mpirun, not '$launcher'" >&2
            return 2
            ;;
    esac
}

# Configures and builds the workflow preset PRESET of the source tree ROOT, keeping its output in
# ROOT/build/PRESET.log. A failed step stops the script with the build's own messages and status.
#
#   build_preset ROOT PRESET
build_preset() {
    local root=$1 preset=$2 status=0
    mkdir -p "$root/build"
    (cd "$root" && cmake --workflow --preset "$preset") >"$root/build/$preset.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$root/build/$preset.log" >&2
        echo "scripts/${0##*/}: the build (cmake --workflow --preset $preset) failed with status $status" >&2
        exit "$status"
    fi
}
