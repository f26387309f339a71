#!/usr/bin/env bash
# Builds every source of src/ as a user who vendors them into another build system would, with
# the MPI compiler wrapper and none of this project's flags (no -ffp-contract=off), links the
# objects but main's with plain_build_exactness.cpp and runs it, then checks the objects for fused
# multiply-adds:
#
#   tests/check_plain_build.sh [BUILD_DIR]      (default build/plain)
#
# MPICXX names the wrapper (default mpicxx), CXXFLAGS the flags (default -std=c++17 -O2), JOBS
# the parallel compiles (default nproc).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/plain}
cxx=${MPICXX:-mpicxx}
read -r -a flags <<<"${CXXFLAGS:--std=c++17 -O2}"
jobs=${JOBS:-$(nproc)}
mkdir -p "$out"
cd "$root"

compile() {
    "$cxx" "${flags[@]}" -I src -c "$1" -o "$2"
}

mapfile -t sources < <(find src -name "*.cpp" | sort)
sources+=(tests/plain_build_exactness.cpp)
objects=()
running=()
for source in "${sources[@]}"; do
    object="$out/$(echo "${source%.cpp}" | tr / _).o"
    objects+=("$object")
    compile "$source" "$object" &
    running+=("$!")
    if [ "${#running[@]}" -ge "$jobs" ]; then
        wait "${running[0]}"
        running=("${running[@]:1}")
    fi
done
for pid in "${running[@]}"; do
    wait "$pid"
done

# The library's objects: all but the program's main and the check itself.
library=()
for object in "${objects[@]}"; do
    case $object in
        */src_main.o | */tests_plain_build_exactness.o) ;;
        *) library+=("$object") ;;
    esac
done
"$cxx" "${flags[@]}" -o "$out/plain_build_exactness" "$out/tests_plain_build_exactness.o" \
    "${library[@]}"
"$out/plain_build_exactness"

objects_list=$(IFS='|'; echo "${library[*]}")
cmake -DOBJDUMP="$(command -v objdump)" "-DOBJECTS=$objects_list" -DEXPECT=none \
    -P tests/check_no_fma.cmake >/dev/null
echo "plain build: exact, and no fused multiply-add in ${#library[@]} objects"
