# shellcheck shell=bash
# Sourced by bench/run.sh and tests/differential.sh: builds the dispvop of an
# older commit from this checkout's history, as a reference to measure or
# compare against.
#
# build_reference ROOT COMMIT SRC BUILD_TYPE [CMAKE_ARG...]
#
# extracts COMMIT of the repository at ROOT into the new directory SRC and
# builds its dispvop there with BUILD_TYPE and the extra CMake arguments
# (a compiler, say), with the hardening flags of ROOT's cmake/hardening.cmake
# (through bench/reference.cmake) and the commit's own hardening turned off.
# Prints the path of the built dispvop, or a reason on standard error and
# returns 1; the configure and build output goes to SRC.log.
build_reference() {
    local root=$1 commit=$2 src=$3 build_type=$4
    shift 4
    if ! git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null; then
        echo "commit $commit is not in this checkout's history" >&2
        return 1
    fi
    mkdir "$src"
    git -C "$root" archive "$commit" | tar -x -C "$src"
    if ! { cmake -S "$src" -B "$src/build" "-DCMAKE_BUILD_TYPE=$build_type" "$@" \
                 -DBUILD_TESTING=OFF -DDISPVOP_HARDEN=OFF \
                 "-DCMAKE_PROJECT_INCLUDE=$root/bench/reference.cmake" &&
           cmake --build "$src/build" --target dispvop -j4; } >"$src.log" 2>&1; then
        echo "commit $commit does not build here (see $src.log)" >&2
        return 1
    fi
    echo "$src/build/dispvop"
}
