#!/usr/bin/env bash
# Builds frameburst with each of the Deflate engines a user's machine may give it, other than the
# one scripts/test.sh builds with (ISA-L and libdeflate), and runs the compression tests with it:
#   isal-only   ISA-L without libdeflate: levels 3 to 12 compress as 2
#   libdeflate  libdeflate alone
#   zlib        zlib alone (as the Windows build)
# Every engine's files must read back exactly in libtiff, at every level.
#
#   scripts/deflate-engines.sh
#
# Builds in build-engine-NAME/. Installs what it needs when missing (apt-get, as root or through
# sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh cmake g++ libgtest-dev libtiff-dev libisal-dev libdeflate-dev \
    zlib1g-dev

engines=(
    "isal-only  -DFRAMEBURST_DEFLATE=isal -DFRAMEBURST_ISAL_WITH_LIBDEFLATE=OFF"
    "libdeflate -DFRAMEBURST_DEFLATE=libdeflate"
    "zlib       -DFRAMEBURST_DEFLATE=zlib"
)
for engine in "${engines[@]}"; do
    read -r name flags <<<"$engine"
    build=build-engine-$name
    echo "== $name ($build/)"
    # shellcheck disable=SC2086  # the flags are words
    cmake -S . -B "$build" -DFRAMEBURST_TESTS=ON $flags | grep -- '--compress'
    cmake --build "$build" -j"$(nproc)" --target frameburst_tests >/dev/null
    ctest --test-dir "$build" -j"$(nproc)" --output-on-failure -R '^(Deflate|Compress|Stack)\.' |
        tail -n 3
done
echo "== every engine's compression tests passed"
