#!/usr/bin/env bash
# The library as its users get it: installed from a build tree into a
# scratch prefix, then two projects built out of tree against it (one with
# find_package, one with pkg-config) and run; then the Debian packages
# built with dpkg-buildpackage, installed, the installed examples built and
# run against them, and the packages removed again.
#   bash scripts/install-test.sh BUILD_DIR     (a configured, built tree)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:?usage: install-test.sh BUILD_DIR}" && pwd)
jobs=${NOLDB3_JOBS:-$(nproc)}

bash scripts/install-deps.sh build-essential debhelper dpkg-dev pkgconf sqlite3 binutils
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

work=$root/build/install-test
rm -rf "$work"
mkdir -p "$work"
version=$(sed -n 's/^project(noldb3 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
soversion=${version%%.*}

echo "== install into a scratch prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libnoldb3.so -print -quit)")
for f in include/noldb3.h include/noldb3.hpp bin/noldb3 share/man/man1/noldb3.1 \
         share/man/man3/noldb3.3; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
for f in libnoldb3.a "libnoldb3.so.$soversion" pkgconfig/noldb3.pc cmake/noldb3/noldb3Config.cmake \
         cmake/noldb3/noldb3ConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f"; exit 1; }
done

echo "== a consumer with find_package(noldb3)"
cmake -S tests/install/find_package -B "$work/find_package" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/find_package" -j "$jobs" >/dev/null
"$work/find_package/consumer_static" "$work/static.idx"
"$work/find_package/consumer_cpp" "$work/cpp.idx"
if ldd "$work/find_package/consumer_static" | grep -q libnoldb3; then
  echo "consumer_static is linked to the shared library"; exit 1
fi

echo "== a consumer with pkg-config"
mkdir -p "$work/pkg_config"
PKG_CONFIG_PATH=$libdir/pkgconfig make -s -f "$root/tests/install/pkg_config/Makefile" \
  -C "$work/pkg_config"
LD_LIBRARY_PATH=$libdir "$work/pkg_config/consumer" "$work/pc.idx"

echo "== Debian packages"
packages=(libnoldb3-$soversion libnoldb3-dev noldb3-tools)
# The soname names the runtime package: libnoldb3.so.3 goes in libnoldb3-3
# (a hyphen, as the library's name ends in a digit).
[ "$(dpkg-parsechangelog -l debian/changelog -S Version)" = "$version" ] ||
  { echo "debian/changelog is not at version $version"; exit 1; }
grep -q "^Package: libnoldb3-$soversion\$" debian/control ||
  { echo "debian/control has no package libnoldb3-$soversion"; exit 1; }
src=$work/deb/noldb3-$version
mkdir -p "$src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$src"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -us -uc -b \
  >"$work/deb/build.log" 2>&1) || { tail -40 "$work/deb/build.log"; exit 1; }
debs=()
for p in "${packages[@]}"; do debs+=("$work/deb/${p}_${version}_$(dpkg --print-architecture).deb"); done
dpkg-deb -c "${debs[0]}" | grep -q "/libnoldb3\.so\.$soversion -> " ||
  { echo "${debs[0]} holds no libnoldb3.so.$soversion"; exit 1; }

remove_packages() {
  "${as_root[@]}" apt-get purge -y -q -o DPkg::Lock::Timeout=300 "${packages[@]}" >/dev/null 2>&1 || true
}
trap remove_packages EXIT
# Another install on this machine may hold dpkg's lock for a while: wait for it.
"${as_root[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 \
  "${debs[@]}" >/dev/null

echo "== the installed examples against the installed packages"
soname=$(objdump -p "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libnoldb3.so.$soversion" |
         awk '/SONAME/ {print $2}')
[ "$soname" = "libnoldb3.so.$soversion" ] || { echo "installed soname $soname"; exit 1; }
cmake -S /usr/share/doc/libnoldb3-dev/examples -B "$work/examples" -G Ninja >/dev/null
cmake --build "$work/examples" -j "$jobs" >/dev/null
ldd "$work/examples/phonebook" | grep -q "libnoldb3.so.$soversion => /\(usr/\)\?lib/" ||
  { echo "phonebook does not use the installed library"; exit 1; }
"$work/examples/phonebook" "$work/phonebook.idx" >/dev/null
"$work/examples/catalog" "$work/catalog.idx" >/dev/null
noldb3 export "$work/phonebook.idx" --to sqlite "$work/phonebook.db" --segments 4:istring,long/desc
items=$(noldb3 dump "$work/phonebook.idx" --items --json | wc -l)
rows=$(sqlite3 "$work/phonebook.db" \
  'SELECT (SELECT count(*) FROM key_1) + (SELECT count(*) FROM key_2) +
          (SELECT count(*) FROM key_3) + (SELECT count(*) FROM key_4)')
[ "$items" = "$rows" ] || { echo "sqlite3 finds $rows of $items items"; exit 1; }
for page in /usr/share/man/man1/noldb3.1.gz /usr/share/man/man3/noldb3.3.gz; do
  [ -f "$page" ] || { echo "no man page $page"; exit 1; }
done
remove_packages
trap - EXIT
echo "install test: passed"
