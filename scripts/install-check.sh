#!/usr/bin/env bash
# Checks what a user gets without the test packages, and what the packages install:
#   1. configure and build the demo with GoogleTest and libtiff hidden from CMake;
#   2. the manual page renders without a single warning;
#   3. cmake --install into a temporary prefix gives a working program and its manual page;
#   4. cpack builds the .deb and the .tar.gz with exactly the program and the manual page;
#   5. with --deb-install (as root): dpkg -i the package and convert the example with
#      /usr/bin/frameburst, byte for byte as the build tree's program does.
#
#   scripts/install-check.sh [--deb-install]
#
# Needs cmake, a C++ compiler, groff (groff-base), dpkg-dev (for the package's computed
# dependencies) and, for --deb-install, root.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

deb_install=0
for arg in "$@"; do
    case "$arg" in
        --deb-install) deb_install=1 ;;
        *) echo "usage: scripts/install-check.sh [--deb-install]" >&2; exit 2 ;;
    esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/frameburst-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install-check: $*" >&2; exit 1; }

echo "== configure and demo without the test packages"
build="$work/build"
cmake -S . -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_TIFF=ON >"$work/configure.log"
grep -q "tests skipped" "$work/configure.log" || fail "configure did not say the tests are skipped"
cmake --build "$build" -j"$(nproc)" --target demo hisgen >/dev/null
[ -f "$build/demo/a0012.tif" ] || fail "the demo did not convert the example"

echo "== manual page"
version=$(sed -n 's/^project(frameburst VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
grep -q "^\.TH FRAMEBURST 1 .*\"frameburst $version\"" doc/frameburst.1 ||
    fail "doc/frameburst.1 does not carry version $version"
warnings=$(groff -man -ww -z doc/frameburst.1 2>&1)
[ -z "$warnings" ] || fail "groff warns: $warnings"

echo "== cmake --install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -type f | sort) >"$work/installed"
printf '%s\n' ./bin/frameburst ./share/man/man1/frameburst.1 | diff - "$work/installed" ||
    fail "cmake --install installed other files"
[ "$("$prefix/bin/frameburst" --version)" = "frameburst $version" ] || fail "installed --version"
[ -z "$(groff -man -ww -z "$prefix/share/man/man1/frameburst.1" 2>&1)" ] ||
    fail "the installed manual page warns"

# Converts the example with program $1 into directory $2.
convert() {
    mkdir -p "$2"
    (cd "$2" && "$1" "$source_dir/examples/sample12.his" movie_ >stdout 2>stderr)
}
convert "$build/frameburst" "$work/reference"
convert "$prefix/bin/frameburst" "$work/installed-run"
diff -r "$work/reference" "$work/installed-run" || fail "the installed program converts differently"

echo "== packages"
(cd "$build" && cpack -G "DEB;TGZ" >/dev/null)
deb=$(ls "$build"/frameburst_"$version"_*.deb)
tgz=$(ls "$build"/frameburst-"$version"-*.tar.gz)
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/deb-files"
printf '%s\n' ./usr/bin/frameburst ./usr/share/man/man1/frameburst.1 | diff - "$work/deb-files" ||
    fail "the .deb holds other files"
tar tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/||' | sort >"$work/tgz-files"
printf '%s\n' bin/frameburst share/man/man1/frameburst.1 | diff - "$work/tgz-files" ||
    fail "the .tar.gz holds other files"
for field in "Package: frameburst" "Version: $version" "Section: graphics" "Maintainer: " \
    "Depends: .*libc6" "Description: "; do
    dpkg-deb -f "$deb" | grep -q "^$field" || fail "the .deb lacks the field '$field'"
done
# The Deflate libraries the program was linked with are among the computed dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
for library in $(ldd "$build/frameburst" | awk '/lib(isal|deflate|z)\.so/ {print $3}'); do
    # dpkg knows each file by the path its package installed it under, which on a merged /usr
    # is either the path the loader found or the one it resolves to.
    package=$({ dpkg -S "$library" || dpkg -S "$(readlink -f "$library")"; } 2>/dev/null |
        head -n 1 | cut -d: -f1) || package=""
    [ -n "$package" ] || fail "no package holds $library"
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "the .deb does not depend on $package ($library)"
done
dpkg-deb -f "$deb"

if [ "$deb_install" = 1 ]; then
    echo "== dpkg -i"
    dpkg -i "$deb" >/dev/null
    [ "$(/usr/bin/frameburst --version)" = "frameburst $version" ] || fail "/usr/bin/frameburst"
    convert /usr/bin/frameburst "$work/deb-run"
    diff -r "$work/reference" "$work/deb-run" || fail "the packaged program converts differently"
    man -w frameburst >/dev/null 2>&1 || [ -f /usr/share/man/man1/frameburst.1 ] ||
        fail "the manual page is not installed"
    dpkg -r frameburst >/dev/null
fi
echo "== install check passed"
