#!/usr/bin/env bash
# The C++ client library as its users get it: the preset "client" (the library
# and its examples alone) built in build/client (nothing left to do when
# ./test has built it), its vostrel-relay-client-dev package made with cpack
# and checked, installed with dpkg, the examples built out of the tree against
# the installed copy (find_package from /usr, nothing from the source tree)
# and run against the relay (tests/blackbox/client_examples.py: a 40 MiB file
# between two clients, a responder with a right and a wrong token); then the
# package is purged so the machine is left as it was.
# Needs root or password-less sudo (dpkg).
# Usage: client_package.sh SOURCE_DIR VERSION RELAY_EXECUTABLE
set -euo pipefail

source_dir=$(cd "$1" && pwd)
version=$2
relay=$3
package=vostrel-relay-client-dev
build_dir=$source_dir/build/client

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
for tool in cmake ninja cpack dpkg dpkg-deb flock; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

installed() {
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"
}

# Runs dpkg as root, one package test at a time on the machine (the lock
# DeployDebPackage takes too), waiting a bounded time for a dpkg or apt run of
# someone else to end.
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

if dpkg-query -W "$package" >/dev/null 2>&1; then
    fail "$package is known to dpkg on this machine; this test installs and purges its own build (remove it first: dpkg --purge $package)"
fi
for path in /usr/include/vostrel_relay_client /usr/lib/cmake/vostrel_relay_client \
    /usr/lib/libvostrel_relay_client.a; do
    [ ! -e "$path" ] || fail "$path exists outside the package; not touching it"
done

work=$(mktemp -d)
we_installed=0
cleanup() {
    if [ "$we_installed" -eq 1 ] && dpkg-query -W "$package" >/dev/null 2>&1; then
        dpkg_as_root --purge "$package" >/dev/null || echo "could not purge $package" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The client-only build.
(cd "$source_dir" && cmake --preset client && cmake --build "$build_dir" -j 2) \
    >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "the preset client does not build"; }
targets=$(ninja -C "$build_dir" -t targets all | cut -d: -f1)
for target in vostrel-relay vostrel-relay-probe vostrel-relay-ticket relay_core relay_json \
    relay_test_support relay-bench; do
    if grep -qxF "$target" <<<"$targets"; then
        fail "the client-only build has the target $target"
    fi
done

# The package: the library, its headers and its CMake package, and nothing else.
(cd "$work" && timeout 180 cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out") \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [[ "${debs[0]}" != "$work/out/${package}_${version}_"*.deb ]]; then
    fail "expected ${package}_${version}_*.deb alone, found: ${debs[*]}"
fi
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
depends=$(field Depends)
for dependency in libboost1.81-dev libssl-dev libnghttp2-dev libsodium-dev; do
    [[ "$depends" == *"$dependency"* ]] || fail "Depends lacks $dependency: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/lib/libvostrel_relay_client.a ./usr/lib/libvostrel_relay_client_transport.a \
    ./usr/lib/libvostrel_relay_client_json.a ./usr/lib/libvostrel_relay_client_noise.a \
    ./usr/include/vostrel_relay_client/peer.hpp \
    ./usr/include/vostrel_relay_client/responder.hpp \
    ./usr/include/vostrel_relay_client/invitation.hpp \
    ./usr/lib/cmake/vostrel_relay_client/vostrel_relay_clientConfig.cmake; do
    grep -qxF "$file" <<<"$contents" || fail "the package lacks $file; it holds: $contents"
done
unexpected=$(grep -vE '^\./usr/(|include/|include/vostrel_relay_client/.*|lib/|lib/[^/]*\.a|lib/cmake/|lib/cmake/vostrel_relay_client/.*)$' \
    <<<"$contents" || true)
[ -z "$unexpected" ] || fail "the package holds more than the library: $unexpected"

# Installed, and the examples built against the installed copy as another
# program would be: no prefix given, so find_package must find it under /usr.
we_installed=1
dpkg_as_root --install "$deb" >/dev/null || fail "dpkg --install failed"
installed || fail "dpkg reports $package not installed"
(timeout 300 cmake -S "$source_dir/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    timeout 300 cmake --build "$work/examples" -j 2) >"$work/examples.log" 2>&1 ||
    { cat "$work/examples.log" >&2; fail "the examples do not build against the installed package"; }
found=$(sed -n 's/^vostrel_relay_client_DIR:PATH=//p' "$work/examples/CMakeCache.txt")
[ "$found" = /usr/lib/cmake/vostrel_relay_client ] ||
    fail "the examples found the package in '$found', not in the installed copy"
PYTHONPATH="$source_dir/tests/support" /usr/bin/python3 "$source_dir/tests/blackbox/client_examples.py" \
    "$relay" "$work/examples/vostrel-relay-send-file" "$work/examples/vostrel-relay-answer-triggers" ||
    fail "the examples built against the installed package do not work against the relay"

# Purged: nothing of it left.
dpkg_as_root --purge "$package" >/dev/null || fail "dpkg --purge failed"
dpkg-query -W "$package" >/dev/null 2>&1 && fail "$package still known to dpkg after --purge"
for path in /usr/include/vostrel_relay_client /usr/lib/cmake/vostrel_relay_client \
    /usr/lib/libvostrel_relay_client.a; do
    [ ! -e "$path" ] || fail "$path left behind"
done
we_installed=0

echo "client package: $package $version from the preset client built, installed, the examples built against it and run, purged"
