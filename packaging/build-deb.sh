#!/usr/bin/env bash
# build-deb.sh BUILD_DIR OUT_DIR: the .deb of an installed tree of BUILD_DIR (configured with
# CMAKE_INSTALL_PREFIX=/usr, its morvell, morvell_host and morvell_man targets built), as the
# Debian tools would make it: stripped, documented, its dependencies from dpkg-shlibdeps.
# Prints the path of the package.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
umask 022

maintainer="Morvell maintainers <maintainers@morvell.ru>"
# One version: the project's, as the built command reports it.
version=$("$build/bin/morvell" --version | sed -n 's/^morvell \([0-9][0-9.]*\)$/\1/p')
[ -n "$version" ] || { echo "build-deb.sh: no version from $build/bin/morvell --version" >&2; exit 1; }
arch=$(dpkg --print-architecture)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps takes debian/<package>/ as the package being built: its own libraries need
# no dependency.
root=$work/debian/morvell
DESTDIR=$root cmake --install "$build" >/dev/null

libdir=$(find "$root/usr/lib" -name libmorvell_base.so -printf '%h\n')
[ -n "$libdir" ] || { echo "build-deb.sh: libmorvell_base.so was not installed" >&2; exit 1; }
[ -f "$root/usr/share/man/man1/morvell.1" ] ||
    { echo "build-deb.sh: morvell.1 is missing (build the morvell_man target)" >&2; exit 1; }

# As dh_strip: debug symbols and notes go; the dynamic symbols and resources stay.
elves=()
while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("$f"); fi
done < <(find "$root" -type f -print0)
for f in "${elves[@]}"; do
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
done

doc=$root/usr/share/doc/morvell
install -d "$doc"
install -m 0644 "$src/packaging/copyright" "$doc/copyright"
{
    echo "morvell ($version) unstable; urgency=medium"
    echo
    echo "  * Morvell $version."
    echo
    echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} > "$work/changelog"
gzip -9n -c "$work/changelog" > "$doc/changelog.gz"
find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +
install -D -m 0644 "$src/packaging/lintian-overrides" "$root/usr/share/lintian/overrides/morvell"

find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/"*
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$work/debian" "$root/DEBIAN"
cat > "$work/debian/control" <<CONTROL
Source: morvell
Maintainer: $maintainer

Package: morvell
Architecture: any
CONTROL
shlibdeps_args=()
for f in "${elves[@]}"; do shlibdeps_args+=("-e$f"); done
depends=$(cd "$work" && dpkg-shlibdeps -O "${shlibdeps_args[@]}" 2> "$work/shlibdeps.err") ||
    { cat "$work/shlibdeps.err" >&2; exit 1; }
depends=${depends#shlibs:Depends=}
[ -n "$depends" ] || { echo "build-deb.sh: dpkg-shlibdeps found no dependency" >&2; exit 1; }
# crypt32 opens libcurl on its first time stamp instead of linking it, so dpkg-shlibdeps
# cannot see it.
depends="$depends, libcurl4"

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum) > "$root/DEBIAN/md5sums"
(cd "$root" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) > "$root/DEBIAN/conffiles"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: morvell
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: utils
Priority: optional
Description: GOST signing and certificate enrolment for web pages
 Morvell is the control that a certification authority's web pages script to
 do the client's side of enrolment and of document exchange with the user's
 own GOST R 34.10-2001 and 34.10-2012 keys: key pairs and signed PKCS#10
 requests, certificate installation, CMS signing, co-signing, verification,
 encryption and decryption, and reports on requests and certificates.
 .
 This package holds the morvell command (the control's script host and the
 administration tool of its platform), the native messaging host and the
 extension that bring the control to Chromium, Google Chrome and Firefox, and
 the platform's modules. Each user runs "morvell setup" once.
CONTROL
chmod 0644 "$root/DEBIAN/"*

deb=$out/morvell_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
