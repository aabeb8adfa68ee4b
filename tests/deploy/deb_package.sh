#!/usr/bin/env bash
# Builds the Debian package from a built tree with cpack, checks its contents,
# installs it on this machine, checks the installed program, manual page and
# systemd unit, and purges it again so the machine is left as it was.
# Needs root or password-less sudo (dpkg). Usage: deb_package.sh BUILD_DIR VERSION
set -euo pipefail

build_dir=$1
version=$2
package=vostrel-relay

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
else
    fail "installing the package needs root or password-less sudo (sudo -n)"
fi
for tool in cpack dpkg dpkg-deb flock systemd-analyze; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

installed() {
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"
}

# Runs dpkg as root, one run of this test at a time on the machine, waiting a
# bounded time for a dpkg or apt run of someone else to end.
dpkg_as_root() {
    local _
    for _ in $(seq 1 10); do
        if flock -w 30 /tmp/vostrel-relay-deb-test.lock "${as_root[@]}" dpkg "$@" 2>"$work/dpkg.err"; then
            return 0
        fi
        grep -q "lock" "$work/dpkg.err" || break
        sleep 3
    done
    cat "$work/dpkg.err" >&2
    return 1
}

if installed; then
    fail "$package is already installed on this machine; this test installs and purges its own build (remove it first: dpkg -r $package)"
fi
[ ! -e /usr/bin/vostrel-relay ] || fail "/usr/bin/vostrel-relay exists outside the package; not touching it"

work=$(mktemp -d)
we_installed=0
cleanup() {
    if [ "$we_installed" -eq 1 ] && installed; then
        dpkg_as_root --purge "$package" >/dev/null || echo "could not purge $package" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The package.
(cd "$work" && timeout 180 cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out") \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/"$package"_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "expected one .deb, found: ${debs[*]}"
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for library in libc6 libnghttp2-14 libssl3; do
    [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/bin/vostrel-relay ./usr/bin/vostrel-relay-probe ./usr/bin/vostrel-relay-ticket \
    ./usr/lib/systemd/system/vostrel-relay.service ./usr/share/man/man1/vostrel-relay.1.gz \
    ./usr/share/man/man1/vostrel-relay-probe.1.gz ./usr/share/man/man1/vostrel-relay-ticket.1.gz; do
    grep -qxF "$file" <<<"$contents" || fail "the package lacks $file; it holds: $contents"
done

# The -dev package: the C++ client library, its public headers and its CMake
# package. The example programs build against it as a program of someone
# else's would: find_package(vostrel_relay_client) from the unpacked package.
dev_debs=("$work"/out/vostrel-relay-client-dev_*.deb)
[ -f "${dev_debs[0]}" ] || fail "no vostrel-relay-client-dev package: $(ls "$work/out")"
dev=${dev_debs[0]}
[ "$(dpkg-deb -f "$dev" Version)" = "$version" ] || fail "-dev Version: $(dpkg-deb -f "$dev" Version)"
dev_contents=$(dpkg-deb -c "$dev" | awk '{print $6}')
for file in ./usr/lib/libvostrel_relay_client.a ./usr/include/vostrel_relay_client/peer.hpp \
    ./usr/include/vostrel_relay_client/responder.hpp \
    ./usr/lib/cmake/vostrel_relay_client/vostrel_relay_clientConfig.cmake; do
    grep -qxF "$file" <<<"$dev_contents" || fail "the -dev package lacks $file; it holds: $dev_contents"
done
if grep -rq "boost/beast" "$(dirname "$0")/../../src/client/"{peer,responder,ending,protocol,framing}.hpp; then
    fail "a public header of the client library includes Beast"
fi
dpkg-deb -x "$dev" "$work/dev"
(timeout 300 cmake -S "$(dirname "$0")/../../examples" -B "$work/examples" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/dev/usr" &&
    timeout 300 cmake --build "$work/examples" -j 2) >"$work/examples.log" 2>&1 ||
    { cat "$work/examples.log" >&2; fail "the examples do not build against the -dev package"; }
status=0
"$work/examples/vostrel-relay-send-file" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "vostrel-relay-send-file without arguments exited $status, expected 2"

# Installed.
we_installed=1
dpkg_as_root --install "$deb" >/dev/null || fail "dpkg --install failed"
installed || fail "dpkg reports $package not installed"

out=$(timeout 10 /usr/bin/vostrel-relay --version) || fail "/usr/bin/vostrel-relay --version failed"
[ "$out" = "vostrel-relay $version" ] || fail "--version printed '$out'"
out=$(timeout 10 /usr/bin/vostrel-relay-probe --version) || fail "/usr/bin/vostrel-relay-probe --version failed"
[ "$out" = "vostrel-relay-probe $version" ] || fail "the probe's --version printed '$out'"
out=$(timeout 10 /usr/bin/vostrel-relay-ticket --version) || fail "/usr/bin/vostrel-relay-ticket --version failed"
[ "$out" = "vostrel-relay-ticket $version" ] || fail "the ticket tool's --version printed '$out'"

page=$(man -w vostrel-relay 2>/dev/null || true)
if [ -z "$page" ]; then
    # Some images tell dpkg to leave manual pages out (path-exclude): then the
    # package's contents above are the check.
    if grep -rqs "path-exclude=/usr/share/man" /etc/dpkg/dpkg.cfg.d/; then
        echo "note: dpkg excludes manual pages here; checked the package contents only"
    else
        fail "man -w vostrel-relay finds no page"
    fi
else
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the manual page has formatting warnings: $warnings"
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENDPOINTS "EXIT STATUS" FILES SECURITY; do
        grep -qx "$section" <<<"$rendered" || fail "the manual page lacks the section $section"
    done
    grep -q "vostrel-relay $version" <<<"$rendered" || fail "the manual page does not name version $version"
    probe_page=$(man -w vostrel-relay-probe 2>/dev/null) || fail "man -w vostrel-relay-probe finds no page"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$probe_page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the probe's manual page has formatting warnings: $warnings"
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$probe_page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION CHECKS OPTIONS "EXIT STATUS"; do
        grep -qx "$section" <<<"$rendered" || fail "the probe's manual page lacks the section $section"
    done
    ticket_page=$(man -w vostrel-relay-ticket 2>/dev/null) || fail "man -w vostrel-relay-ticket finds no page"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$ticket_page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the ticket tool's manual page has formatting warnings: $warnings"
fi

unit=$(dpkg -L "$package" | grep '/systemd/system/vostrel-relay.service$') || fail "no unit installed"
# verify exits 0 on unknown or misspelt settings, only warning: any output fails.
if ! systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify objects to $unit"
fi
# The unit's hardening, as systemd scores it (0 = fully locked down, 10 = none):
# measured 0.9 with systemd 252; a change that loosens it fails here.
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for vostrel-relay.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }' || fail "exposure level $exposure is above 1.0"

# Purged: nothing of it left.
dpkg_as_root --purge "$package" >/dev/null || fail "dpkg --purge failed"
installed && fail "$package still installed after --purge"
[ ! -e /usr/bin/vostrel-relay ] || fail "/usr/bin/vostrel-relay left behind"
[ ! -e /usr/bin/vostrel-relay-probe ] || fail "/usr/bin/vostrel-relay-probe left behind"
[ ! -e /usr/bin/vostrel-relay-ticket ] || fail "/usr/bin/vostrel-relay-ticket left behind"
[ ! -e "$unit" ] || fail "$unit left behind"
we_installed=0

echo "deb package: $package $version built, installed, checked (exposure $exposure) and purged"
