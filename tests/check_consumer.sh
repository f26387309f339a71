#!/usr/bin/env bash
# The installed package seen from outside the tree.
#
#   check_consumer.sh install PREFIX LIBDIR BUILD_DIR CONSUMER_BUILD_DIR
#       installs BUILD_DIR into a fresh PREFIX (and clears the consumer's old build)
#   check_consumer.sh hand-link PREFIX LIBDIR SOURCE MPICXX MPIEXEC [MPIEXEC FLAGS...]
#       checks that the relocatable object is the distributed module alone, links it and the
#       library by hand, as the README shows, and runs the program at 2 processes
#   check_consumer.sh pkg-config PREFIX LIBDIR SOURCE CXX PKG_CONFIG MPIEXEC [MPIEXEC FLAGS...]
#       builds with the plain C++ compiler CXX and the flags of distmatrix.pc alone (which bring
#       MPI's C library through the module of the library's MPI) and runs the program at 2
#       processes
#   check_consumer.sh plain-build - - SOURCE MPICXX SRC_DIR MPIEXEC [MPIEXEC FLAGS...]
#       compiles every source under SRC_DIR with a plain "MPICXX -std=c++17 -O2 -c" and an -I for
#       each folder that holds headers, without the build system, links SOURCE with every object
#       but the benchmark's main (and the benchmark program with all of them), and runs SOURCE's
#       program at 2 processes
#
# LIBDIR is the library folder under PREFIX (CMAKE_INSTALL_LIBDIR).
set -u
source "$(dirname "$0")/check_common.sh"
mode=$1 prefix=$2 libdir=$2/$3
shift 3

# A scratch folder in $work, removed when the script ends.
make_work_dir() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

run_consumer() {
    local program=$1
    shift
    local output
    output=$("$@" -n 2 "$program" 2>&1) || fail "the consumer failed: $output"
    [ "$output" = "consumer ok at 2 processes" ] || fail "unexpected output: $output"
    echo "$output"
}

case $mode in
    install)
        build=$1 consumerBuild=$2
        rm -rf "$prefix" "$consumerBuild"
        cmake --install "$build" --prefix "$prefix" || fail "cmake --install failed"
        for file in "$prefix/include/distmatrix/distributedmatrix.h" "$libdir/distmatrix_object.o" \
            "$libdir/cmake/distmatrix/distmatrixConfig.cmake" "$libdir/pkgconfig/distmatrix.pc" \
            "$prefix/bin/matrix_benchmark"; do
            [ -e "$file" ] || fail "$file was not installed"
        done
        ;;
    hand-link)
        source=$1 mpicxx=$2
        shift 2
        # The object is the distributed module alone: it defines its operations and leaves the
        # dense module's to the link.
        symbols=$(nm -C "$libdir/distmatrix_object.o") || fail "nm cannot read distmatrix_object.o"
        grep -q ' T distmatrix::DistributedMatrix::multiplyTransposed(distmatrix::DistributedMatrix const&) const$' \
            <<<"$symbols" || fail "distmatrix_object.o does not define multiplyTransposed"
        grep -q ' U distmatrix::Matrix::Matrix(int, int)$' <<<"$symbols" ||
            fail "distmatrix_object.o does not leave Matrix(int, int) to the link"
        make_work_dir
        # The object brings the distributed module; the library brings the dense module and
        # the registry, which the object expects at link time.
        # shellcheck disable=SC2086  # the build's own flags (a sanitizer's) are words on purpose
        "$mpicxx" -std=c++17 ${CONSUMER_CXXFLAGS:-} -I"$prefix/include" "$source" \
            "$libdir/distmatrix_object.o" -L"$libdir" -ldistmatrix -Wl,-rpath,"$libdir" \
            -o "$work/consumer" ||
            fail "linking by hand failed"
        run_consumer "$work/consumer" "$@"
        ;;
    pkg-config)
        source=$1 cxx=$2 pkgConfig=$3
        shift 3
        make_work_dir
        flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" "$pkgConfig" --cflags --libs distmatrix) ||
            fail "pkg-config does not know distmatrix"
        # shellcheck disable=SC2086  # the flags are words on purpose
        "$cxx" -std=c++17 ${CONSUMER_CXXFLAGS:-} "$source" $flags -Wl,-rpath,"$libdir" \
            -o "$work/consumer" ||
            fail "building with the pkg-config flags failed"
        run_consumer "$work/consumer" "$@"
        ;;
    plain-build)
        source=$1 mpicxx=$2 sourceDir=$3
        shift 3
        make_work_dir
        includes=()
        while IFS= read -r folder; do
            includes+=("-I$folder")
        done < <(find "$sourceDir" -name '*.h' -printf '%h\n' | sort -u)
        objects=()
        while IFS= read -r file; do
            relative=${file#"$sourceDir"/}
            object=$work/${relative//\//_}.o
            "$mpicxx" -std=c++17 -O2 "${includes[@]}" -c "$file" -o "$object" ||
                fail "a plain compile of $relative failed"
            objects+=("$object")
        done < <(find "$sourceDir" -name '*.cpp' | sort)
        [ "${#objects[@]}" -gt 0 ] || fail "no sources under $sourceDir"
        library=()
        for object in "${objects[@]}"; do
            [ "$object" = "$work/main.cpp.o" ] || library+=("$object")
        done
        "$mpicxx" -std=c++17 -O2 "${includes[@]}" "$source" "${library[@]}" -o "$work/consumer" ||
            fail "linking the consumer with the plain objects failed"
        "$mpicxx" "${objects[@]}" -o "$work/matrix_benchmark" ||
            fail "linking the benchmark program from the plain objects failed"
        run_consumer "$work/consumer" "$@"
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac
