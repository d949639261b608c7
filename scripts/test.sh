#!/usr/bin/env bash
# Builds frameburst and runs the whole test suite with CTest.
#
#   scripts/test.sh              Release build in build/ (g++ unless CXX says otherwise)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/ (clang++)
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/ (clang++), the tests of the run
#                                and its worker threads only
#
# Installs the packages the build and the tests need when they are missing (apt-get, as root or
# through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
tsan=0
for arg in "$@"; do
    case "$arg" in
        --sanitize) sanitize=1 ;;
        --tsan) tsan=1 ;;
        *) echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2; exit 2 ;;
    esac
done

packages=(cmake g++ libgtest-dev libtiff-dev libtiff-tools libisal-dev libdeflate-dev util-linux)
if [ "$sanitize" = 1 ] || [ "$tsan" = 1 ]; then
    packages+=(clang)
fi
bash scripts/install-packages.sh "${packages[@]}"

tests=()
if [ "$tsan" = 1 ]; then
    build=build-tsan
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DFRAMEBURST_TSAN=ON -DFRAMEBURST_TESTS=ON
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    # The suites that run conversions, in-process and as a program, with several workers; not the
    # ones that limit the address space, which ThreadSanitizer needs to reserve.
    tests=(-R '(^|/)(FrameLoop|Conversion|Options|ProgressRun|ProgressMeter|Info|StreamInput|Publish|Record|Compress|Stack|Truncation|OutputFaults|InputFaults|CrashSafety|CrashSafetyPipe|FrameSizes|FuzzReplay|Zarr|OmeStack)\.'
        -E 'AddressSpaceLimit')
elif [ "$sanitize" = 1 ]; then
    build=build-asan
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DFRAMEBURST_SANITIZE=ON -DFRAMEBURST_TESTS=ON
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
    build=build
    cmake -S . -B "$build" -DFRAMEBURST_TESTS=ON
fi
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "${tests[@]}"
