#!/usr/bin/env bash
# package_test.sh DEB: installs the package as a user would (dpkg into a throw-away root) and
# walks the road from the installed files only, with a clean environment: the demo, setup for
# a user, the browser host through its manifests, the man page, the completion, lintian, and
# removal.
set -uo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check() {  # check WHAT COMMAND…: passes when the command succeeds
    local what=$1; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
root=$tmp/root
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
moddir=$root/usr/lib/$multiarch/morvell

# A clean environment: no LD_LIBRARY_PATH, no build directory, only the system's PATH.
clean() { env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$tmp/home" "$@"; }
mkdir -p "$tmp/home"

# --- install --------------------------------------------------------------------------------
# dpkg's own database in the throw-away root; the libraries it depends on are the host's, so
# their absence from that database is forced past, and apt checks them against the host.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() { fakeroot dpkg --force-not-root --force-depends --force-script-chrootless \
                  --root="$root" --log=/dev/null "$@"; }
if dpkg_root -i "$deb" > "$tmp/dpkg.out" 2>&1; then
    pass "dpkg -i into a throw-away root"
else
    cat "$tmp/dpkg.out" >&2
    fail "dpkg -i into a throw-away root; unpacking it instead"
    dpkg-deb -x "$deb" "$root"
fi
check "apt can satisfy the package's dependencies here" \
    bash -c "apt-get install -s -qq '$deb' > '$tmp/apt.out' 2>&1 || { cat '$tmp/apt.out' >&2; false; }"
check "the package's files are dpkg's: dpkg --verify finds them as shipped" \
    bash -c "[ -z \"\$(fakeroot dpkg --root='$root' --verify morvell 2>&1)\" ]"

# --- the installed command, alone -------------------------------------------------------------
# Each search path of each binary is relative to the binary itself.
search_paths_own() {
    local f entry bad=0
    for f in "$root/usr/bin/morvell" "$root/usr/bin/morvell-host" "$root/usr/bin/morvell-demo-server" "$moddir"/*; do
        for entry in $(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p' | tr ':' ' '); do
            case $entry in
                '$ORIGIN' | '$ORIGIN/'*) ;;
                *) echo "$(basename "$f"): search path $entry" >&2; bad=1 ;;
            esac
        done
    done
    return $bad
}
check "the binaries search for libraries only from where they are" search_paths_own
# Paths as the loader gives them ($ORIGIN/../lib/…), resolved.
resolved() { while read -r p; do [ -n "$p" ] && realpath -m "$p"; done; }
libraries_inside() {
    local out
    out=$(clean ldd "$root/usr/bin/morvell" "$root/usr/bin/morvell-host" "$root/usr/bin/morvell-demo-server") || return 1
    ! grep -q 'not found' <<< "$out" &&
        [ "$(grep -o 'libmorvell_base.so => [^ ]*' <<< "$out" | sed 's/.* => //' | resolved |
             sort -u)" = "$moddir/libmorvell_base.so" ]
}
check "the commands' libraries resolve inside the installed tree" libraries_inside
# The HTTP library (and the TLS and compression it brings) is the demo server's alone: the
# morvell command, started for every call, does not load it.
check "morvell does not load the HTTP library" \
    bash -c "! ldd '$root/usr/bin/morvell' | grep -q httplib && ldd '$root/usr/bin/morvell-demo-server' | grep -q httplib"

clean LD_DEBUG=files "$root/usr/bin/morvell" demo > "$tmp/demo.out" 2> "$tmp/demo.err"
demo_rc=$?
demo_ok() { [ $demo_rc -eq 0 ] && grep -q 'Demo complete' "$tmp/demo.out" ||
                { tail -20 "$tmp/demo.out" "$tmp/demo.err" >&2; false; }; }
check "morvell demo walks the road (exit 0)" demo_ok
# Every library and module of ours the demo loaded came from the installed tree.
ours=$(sed -n 's/.*calling init: //p' "$tmp/demo.err" | grep -E 'morvell|\.dll$|\.ocx$' |
       resolved | sort -u)
all_loaded() {
    local m
    for m in gostcsp.dll msxml4.dll comcat.dll Morvell.ocx libmorvell_base.so; do
        grep -q "/$m\$" <<< "$ours" || { echo "$m was not loaded" >&2; return 1; }
    done
}
check "the demo loaded the control and the platform's modules" all_loaded
outside=$(grep -v "^$moddir/" <<< "$ours")
check "each of them from the installed tree${outside:+ (not: $outside)}" test -z "$outside"

# Nothing installed refers to the tree it was built from.
src=$(cd "$here/../.." && pwd)
refs=$(grep -rlF "$src" "$root/usr" "$root/etc" 2>/dev/null | sed "s|^$root/||")
check "no installed file names the source tree${refs:+ (named in: $refs)}" test -z "$refs"

version=$(clean "$root/usr/bin/morvell" --version)
check "--version is the package's version" \
    test "$version" = "morvell $(dpkg-deb -f "$deb" Version)"

# --- setup by a user ---------------------------------------------------------------------------
user_setup() {  # user_setup HOME [RUNAS…]: setup and a call in that user's default profile
    local home=$1; shift
    mkdir -p "$home"
    "$@" env -i PATH=/usr/bin:/bin HOME="$home" "$root/usr/bin/morvell" setup >/dev/null &&
        [ "$(stat -c %a "$home/.local/share/morvell")" = 700 ] &&
        [ "$("$@" env -i PATH=/usr/bin:/bin HOME="$home" "$root/usr/bin/morvell" call IsXMLParser)" = true ] &&
        "$@" env -i PATH=/usr/bin:/bin HOME="$home" "$root/usr/bin/morvell" call GetGOSTCryptProvName |
        grep -q .
}
check "morvell setup makes this user's profile, and the control answers" user_setup "$tmp/user1"
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    mkdir -p "$tmp/nobody" && chown 65534:65534 "$tmp/nobody"
    check "morvell setup works for another user (nobody)" \
        user_setup "$tmp/nobody" setpriv --reuid=65534 --regid=65534 --clear-groups
fi

# --- browser host manifests --------------------------------------------------------------------
chrome_id=$(tr -d '[:space:]' < "$root/usr/share/morvell/extension/EXTENSION_ID")
for m in etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts \
         usr/lib/mozilla/native-messaging-hosts; do
    f=$root/$m/ru.morvell.host.json
    check "$m: names /usr/bin/morvell-host" \
        bash -c "[ \"\$(jq -r .path '$f')\" = /usr/bin/morvell-host ] && [ -x '$root/usr/bin/morvell-host' ]"
done
# The per-user manifests the installed command writes are the packaged ones but for the path.
xdg=$tmp/home/.config
clean XDG_CONFIG_HOME="$xdg" "$root/usr/bin/morvell" browser install > "$tmp/install.out" 2>&1 ||
    { cat "$tmp/install.out" >&2; fail "morvell browser install"; }
check "browser install finds the installed extension" \
    grep -q "^extension: $root/usr/share/morvell/extension (id $chrome_id," "$tmp/install.out"
same_as_packaged() {  # same_as_packaged WRITTEN PACKAGED
    [ -f "$1" ] && diff <(sed "s|\"path\":\"$root/usr/bin/|\"path\":\"/usr/bin/|" "$1") "$2"
}
check "Chromium's system manifest is what browser install writes" \
    same_as_packaged "$xdg/chromium/NativeMessagingHosts/ru.morvell.host.json" \
                     "$root/etc/chromium/native-messaging-hosts/ru.morvell.host.json"
check "Chrome's system manifest is what browser install writes" \
    same_as_packaged "$xdg/google-chrome/NativeMessagingHosts/ru.morvell.host.json" \
                     "$root/etc/opt/chrome/native-messaging-hosts/ru.morvell.host.json"
check "Firefox's system manifest is what browser install writes" \
    same_as_packaged "$tmp/home/.mozilla/native-messaging-hosts/ru.morvell.host.json" \
                     "$root/usr/lib/mozilla/native-messaging-hosts/ru.morvell.host.json"

# The installed host, started as Chromium starts it, answers our extension and no other.
frame() { perl -e 'print pack("L", length($ARGV[0])), $ARGV[0]' "$1"; }
host_home=$tmp/hosthome
mkdir -p "$host_home"
env -i PATH=/usr/bin:/bin HOME="$host_home" "$root/usr/bin/morvell" setup >/dev/null
env -i PATH=/usr/bin:/bin HOME="$host_home" "$root/usr/bin/morvell" browser allow https://ca.example.ru >/dev/null
describe='{"id":1,"origin":"https://ca.example.ru","method":"describe"}'
frame "$describe" | env -i PATH=/usr/bin:/bin HOME="$host_home" \
    "$root/usr/bin/morvell-host" "chrome-extension://$chrome_id/" > "$tmp/host.out" 2> "$tmp/host.err"
check "morvell-host answers the extension the manifest admits" \
    bash -c "tail -c +5 '$tmp/host.out' | grep -q '\"name\":\"SignUTF8TextMsg\"' || { cat '$tmp/host.err' >&2; false; }"
frame "$describe" | env -i PATH=/usr/bin:/bin HOME="$host_home" \
    "$root/usr/bin/morvell-host" "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/" \
    > "$tmp/host2.out" 2>/dev/null
check "morvell-host refuses another extension" bash -c "! grep -q SignUTF8TextMsg '$tmp/host2.out'"

# --- man page ----------------------------------------------------------------------------------
page=$root/usr/share/man/man1/morvell.1.gz
check "morvell(1) renders with groff without a warning" \
    bash -c "w=\$(zcat '$page' | groff -man -Tutf8 -ww -z 2>&1); [ -z \"\$w\" ] || { echo \"\$w\" >&2; false; }"
check "morvell-host(1) renders with groff without a warning" \
    bash -c "w=\$(zcat '$root/usr/share/man/man1/morvell-host.1.gz' | groff -man -Tutf8 -ww -z 2>&1);
             [ -z \"\$w\" ] || { echo \"\$w\" >&2; false; }"
check "morvell-demo-server(1) renders with groff without a warning" \
    bash -c "w=\$(zcat '$root/usr/share/man/man1/morvell-demo-server.1.gz' | groff -man -Tutf8 -ww -z 2>&1);
             [ -z \"\$w\" ] || { echo \"\$w\" >&2; false; }"
check "man -l renders morvell(1)" \
    bash -c "MANWIDTH=100 man -l '$page' 2>'$tmp/man.err' > '$tmp/man.txt' && [ ! -s '$tmp/man.err' ]"
# The commands as the installed --help lists them, "store import", "browser demo", …
commands=$(clean "$root/usr/bin/morvell" --help |
           sed -n 's/^  \([a-z][a-z-]*\( [a-z][a-z-]*\)\{0,1\}\).*/\1/p' | sort -u)
check "--help lists commands" test -n "$commands"
missing=$(while read -r c; do
              grep -q "^   $c\b" "$tmp/man.txt" || echo "$c"
          done <<< "$commands")
check "morvell(1) has a section for each command --help lists${missing:+ (missing: $missing)}" \
    test -z "$missing"

# --- bash completion ---------------------------------------------------------------------------
completes() {  # completes "WORDS BEFORE" CUR EXPECTED…: each EXPECTED is offered for CUR
    local line=$1 cur=$2; shift 2
    env -i PATH="$root/usr/bin:/usr/bin:/bin" HOME="$tmp/user1" bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"; shift
        read -ra COMP_WORDS <<< "$1"
        COMP_WORDS+=("$2"); shift 2
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
        _morvell
        for want in "$@"; do
            printf "%s\n" "${COMPREPLY[@]}" | grep -qx -- "$want" ||
                { echo "\"$want\" not offered after \"${COMP_WORDS[*]}\"" >&2; exit 1; }
        done' _ "$root/usr/share/bash-completion/completions/morvell" "$line" "$cur" "$@"
}
top=$(echo "$commands" | cut -d' ' -f1 | sort -u)
# shellcheck disable=SC2086
check "completion offers every command" completes "morvell" "" $top
for group in $(echo "$commands" | awk 'NF == 2 {print $1}' | sort -u); do
    # shellcheck disable=SC2046
    check "completion offers every $group subcommand" \
        completes "morvell $group" "" $(echo "$commands" | awk -v g="$group" '$1 == g && NF == 2 {print $2}')
done
check "completion offers the stores" completes "morvell store list" "" MY CA ROOT
check "completion offers the CA's key kinds" completes "morvell ca init --key" "" gost2012-256 gost2012-512 gost2001
check "completion offers the control's methods, from the installed command" \
    completes "morvell call" Sign SignUTF8TextMsg SignFile
check "completion offers browser install's options" \
    completes "morvell browser install" - --system --profile --chrome --firefox --extension

# --- lintian and removal -----------------------------------------------------------------------
if lintian --fail-on error --display-level '>=warning' "$deb" > "$tmp/lintian.out" 2>&1; then
    pass "lintian reports no error"
else
    fail "lintian reports errors"
fi
grep -v 'running with root privileges' "$tmp/lintian.out" | sed 's/^/      lintian: /'

dpkg_root --purge morvell > "$tmp/purge.out" 2>&1 || { cat "$tmp/purge.out" >&2; fail "dpkg --purge"; }
left=$(cd "$root" && find usr etc -type f 2>/dev/null)
check "purging removes every file it installed${left:+ (left: $left)}" test -z "$left"
echo

if [ "$failures" -ne 0 ]; then
    echo "package test: $failures check(s) failed" >&2
    exit 1
fi
echo "package test: passed"
