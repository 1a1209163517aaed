# The Debian package builds from a copy of the tree with dpkg-buildpackage,
# lintian finds no error in it, `dpkg -i` installs everything (program, unit
# enabled, system user, udev rule, defaults file as a conffile, completions,
# man page) and `dpkg -r` / `dpkg -P` take it away again.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" = 0 ] || skip "installs a package: needs root (runs as root in CI)"
for tool in dpkg-buildpackage dh lintian fakeroot dpkg-query; do
    command -v $tool >/dev/null || skip "$tool is not installed (scripts/install-deps)"
done
if dpkg-query -W -f='${Status}' kolvarin 2>/dev/null | grep -q 'ok installed'; then
    skip "a kolvarin package is already installed here; not replacing it"
fi

work=$(mktemp -d)
installed=
policy_rc=
cleanup() {
    if [ -n "$installed" ]; then
        dpkg -P kolvarin >/dev/null 2>&1 || true
    fi
    [ -z "$policy_rc" ] || rm -f "$policy_rc"
    rm -rf "$work"
}
trap cleanup EXIT

# A copy of the tree as git sees it (tracked and new files, no build output).
src=$work/bridge
mkdir "$src"
if git -C "$BRIDGE_SOURCE_DIR" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$BRIDGE_SOURCE_DIR" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -T - -cf -) | tar -C "$src" -xf -
else
    tar -C "$BRIDGE_SOURCE_DIR" --exclude='./build*' --exclude='./obj-*' --exclude=./.git \
        -cf - . | tar -C "$src" -xf -
fi
[ -f "$src/debian/control" ] || fail "no debian/ in the copy of the tree"

# Unit tests run in the package build unless nocheck; this test only needs the package.
echo "building the package with dpkg-buildpackage"
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log" >&2
    fail "dpkg-buildpackage failed"
fi
version=$(cd "$src" && dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
deb=$work/kolvarin_${version}_${arch}.deb
changes=$work/kolvarin_${version}_${arch}.changes
[ -f "$deb" ] || fail "no package built: $(ls "$work")"

# lintian: no errors; warnings are shown.
lintian_out=$(lintian --fail-on error --display-info "$changes" 2>&1) || {
    echo "$lintian_out" >&2
    fail "lintian reports errors"
}
[ -z "$lintian_out" ] || echo "lintian: $lintian_out"

# The program is built hardened: every compile of the program's own code with
# the stack protector, FORTIFY and stack clash protection; linked as PIE with
# full RELRO.
compiles=$(grep -E '(c\+\+|g\+\+|gcc|cc) .* -c .*/src/' "$work/build.log" || true)
[ -n "$compiles" ] || fail "no compile lines of src/ in the build log"
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fstack-clash-protection; do
    missing=$(grep -vc -- "$flag" <<<"$compiles" || true)
    [ "$missing" = 0 ] || fail "$missing compiles of src/ without $flag"
done
program=$work/program
mkdir "$program"
dpkg-deb -x "$deb" "$program"
elf=$(readelf -W -h -l -d -s --dyn-syms "$program/usr/bin/kolvarin")
grep -q 'Type: *DYN' <<<"$elf" || fail "the program is not PIE"
grep -q 'GNU_RELRO' <<<"$elf" || fail "the program has no RELRO segment"
grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$elf" || fail "the program is not linked with BIND_NOW (full RELRO)"
grep -q '__stack_chk_fail' <<<"$elf" || fail "the program does not use the stack protector"
grep -qE '__[a-z]+_chk@' <<<"$elf" || fail "the program uses no FORTIFY checks"

# What the package holds.
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\.||')
for path in /usr/bin/kolvarin /usr/share/man/man1/kolvarin.1.gz /usr/lib/sysusers.d/kolvarin.conf \
    /etc/default/kolvarin /usr/share/bash-completion/completions/kolvarin; do
    grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
grep -qE '^/(usr/)?lib/systemd/system/kolvarin@\.service$' <<<"$contents" || fail "package lacks the unit"
grep -qE '^/(usr/)?lib/systemd/system/bluetooth\.service\.d/kolvarin\.conf$' <<<"$contents" ||
    fail "package lacks the drop-in that restarts bluetoothd"
grep -qE '^/(usr/)?lib/udev/rules\.d/[0-9]+-kolvarin\.rules$' <<<"$contents" ||
    fail "package lacks the udev rule"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/default/kolvarin ||
    fail "/etc/default/kolvarin is not a conffile"

# Install. The service must not start on a machine that runs systemd: it
# would reset hci0. policy-rc.d is the standard way to say so.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy_rc=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$policy_rc"
    chmod +x "$policy_rc"
fi
installed=1
dpkg -i "$deb" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "dpkg -i failed"
}
/usr/bin/kolvarin --version | grep -qF "kolvarin version $version " ||
    fail "installed kolvarin does not report the package version $version: $(/usr/bin/kolvarin --version)"
getent passwd kolvarin >/dev/null || fail "dpkg -i did not create the user kolvarin"
id -nG kolvarin | grep -qw bluetooth || fail "user kolvarin is not in group bluetooth"
# The udev rule starts the instances: nothing is enabled, so nothing is left
# behind by a purge either.
[ -z "$(find /etc/systemd/system -name 'kolvarin*' 2>/dev/null)" ] ||
    fail "dpkg -i enabled something: $(find /etc/systemd/system -name 'kolvarin*')"
dpkg -L kolvarin | grep -qx /usr/share/man/man1/kolvarin.1.gz || fail "man page not installed"

# Remove keeps the conffile, purge takes it and the enablement away.
dpkg -r kolvarin >"$work/remove.log" 2>&1 || {
    cat "$work/remove.log" >&2
    fail "dpkg -r failed"
}
[ ! -e /usr/bin/kolvarin ] || fail "dpkg -r left /usr/bin/kolvarin"
[ -f /etc/default/kolvarin ] || fail "dpkg -r removed the conffile /etc/default/kolvarin"
dpkg -P kolvarin >"$work/purge.log" 2>&1 || {
    cat "$work/purge.log" >&2
    fail "dpkg -P failed"
}
installed=
[ ! -e /etc/default/kolvarin ] || fail "dpkg -P left /etc/default/kolvarin"
[ -z "$(find /etc/systemd/system -name 'kolvarin*' 2>/dev/null)" ] ||
    fail "dpkg -P left $(find /etc/systemd/system -name 'kolvarin*')"

echo "package $version builds, passes lintian, installs and goes away again"
