# The udev rule, run through udev's own rule engine (`udevadm test`) over a
# made-up USB device tree in a private mount namespace: the ANT sticks get the
# service's group, mode 0660 and the service start, the usb_serial_simple
# driver is taken off their interface only, and other devices are left alone.
# Each stick's device unit gets the name that its instance kolvarin@<product>
# is bound to, and wants that instance.
source "$(dirname "$0")/lib.sh"

rule=$BRIDGE_SOURCE_DIR/dist/$(basename "$(manifest_path udev)")
[ -f "$rule" ] || fail "udev rule not found: $rule"
# The device unit the service is bound to: the rule must give the stick that name.
# The device unit an instance is bound to (%i: its product ID): the rule must
# give the stick that name.
stick_unit=$(unit_value "$BRIDGE_SOURCE_DIR/dist/kolvarin@.service.in" BindsTo)
[[ "$stick_unit" == *%i*.device ]] || fail "kolvarin@.service is bound to no stick's device unit: '$stick_unit'"

if [ -z "${BRIDGE_UDEV_TEST_INSIDE:-}" ]; then
    command -v udevadm >/dev/null || skip "udevadm is not installed"
    command -v unshare >/dev/null || skip "unshare is not installed"
    [ -f "$BRIDGE_FAKE_SYSFS" ] || fail "test helper not built: $BRIDGE_FAKE_SYSFS"
    [ "$(id -u)" = 0 ] || skip "needs root for a private mount namespace (runs as root in CI)"
    unshare --mount --propagation private true 2>/dev/null ||
        skip "cannot make a private mount namespace here"
    BRIDGE_UDEV_TEST_INSIDE=1 exec unshare --mount --propagation private bash "$0"
fi

# Inside the namespace: nothing below leaks to the machine.
gid=4242
mount -t tmpfs none /run
mount -t tmpfs none /dev
mount -t tmpfs none /sys
grep -v "^kolvarin:" /etc/group >/run/group || true
echo "kolvarin:x:$gid:" >>/run/group
mount --bind /run/group /etc/group
mount -t tmpfs none /etc/udev
mkdir /etc/udev/rules.d
cp "$rule" /etc/udev/rules.d/
# Only this rule: the machine's own rules are hidden.
for dir in /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    [ -d "$dir" ] && [ ! -L "$dir" ] && mount -t tmpfs none "$dir"
done

# udevadm test with the tmpfs passing for sysfs.
udev_test() {
    LD_PRELOAD=$BRIDGE_FAKE_SYSFS udevadm test --action="$1" "$2" 2>&1
}

hub=/sys/devices/pci0000:00/0000:00:14.0/usb1
drivers=/sys/bus/usb/drivers
mkdir -p "$hub" "$drivers/usb"

# usb_device 1-<n> <vid> <pid>: a device's sysfs entry (node minor n), echoes its path.
usb_device() {
    local dir=$hub/$1 minor=${1#*-}
    mkdir -p "$dir"
    ln -s /sys/bus/usb "$dir/subsystem"
    ln -s "$drivers/usb" "$dir/driver"
    echo "$2" >"$dir/idVendor"
    echo "$3" >"$dir/idProduct"
    echo "189:$minor" >"$dir/dev"
    printf 'MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/001/%03d\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=%x/%x/100\n' \
        "$minor" "$minor" "0x$2" "0x$3" >"$dir/uevent"
    echo "$dir"
}

# usb_interface <device dir> <driver or ->: interface 0 of the device.
usb_interface() {
    local dir=$1/${1##*/}:1.0
    mkdir -p "$dir"
    ln -s /sys/bus/usb "$dir/subsystem"
    printf 'DEVTYPE=usb_interface\nINTERFACE=255/0/0\n' >"$dir/uevent"
    if [ "$2" != - ]; then
        mkdir -p "$drivers/$2"
        : >"$drivers/$2/unbind"
        ln -s "$drivers/$2" "$dir/driver"
        ln -s "$dir" "$drivers/$2/${dir##*/}"
        echo "DRIVER=$2" >>"$dir/uevent"
    fi
    echo "$dir"
}

# expect_node <what> <device dir> <action> granted|untouched
expect_node() {
    local out
    out=$(udev_test "$3" "$2") || fail "$1: udevadm test failed: $out"
    if grep -q 'Invalid\|Unknown\|error' <<<"$out"; then
        fail "$1: udev complains about the rule: $(grep 'Invalid\|Unknown\|error' <<<"$out")"
    fi
    if [ "$4" = granted ]; then
        grep -qE "rules:[0-9]+ GROUP $gid$" <<<"$out" || fail "$1: group kolvarin not set"
        grep -qE "rules:[0-9]+ MODE 0660$" <<<"$out" || fail "$1: mode 0660 not set"
        grep -qE '^TAGS=.*:systemd:' <<<"$out" || fail "$1: not tagged for systemd"
        local alias product wants
        product=$(cat "$2/idProduct")
        alias=$(sed -n 's/^SYSTEMD_ALIAS=//p' <<<"$out")
        [ -n "$alias" ] || fail "$1: no device unit name (SYSTEMD_ALIAS) for the service"
        [ "$(systemd-escape --path "$alias").device" = "${stick_unit//%i/$product}" ] ||
            fail "$1: the stick's device unit is $alias, its instance is bound to ${stick_unit//%i/$product}"
        wants=$(sed -n 's/^SYSTEMD_WANTS=//p' <<<"$out")
        [ "$wants" = "kolvarin@$product.service" ] ||
            fail "$1: the plug starts '$wants', not the instance kolvarin@$product.service"
    else
        # A removed device keeps its database entry, so only applied rule lines count.
        local touched='rules:[0-9]+ '
        [ "$3" = remove ] || touched="$touched|^SYSTEMD_WANTS=|^SYSTEMD_ALIAS=|^TAGS="
        if grep -E "$touched" <<<"$out"; then
            fail "$1: the rule touched a device it must leave alone"
        fi
    fi
    echo "ok: $1"
}

# expect_interface <what> <interface dir> <action> unbound|kept
expect_interface() {
    local out run driver
    out=$(udev_test "$3" "$2") || fail "$1: udevadm test failed: $out"
    run=$(sed -n "s/^run: '\(.*\)'$/\1/p" <<<"$out")
    driver=$(readlink "$2/driver" 2>/dev/null || true)
    if [ "$4" = unbound ]; then
        [ -n "$run" ] || fail "$1: nothing would take the driver off: $out"
        eval "$run" || fail "$1: the unbind command failed: $run"
        [ "$(cat "$driver/unbind")" = "${2##*/}" ] ||
            fail "$1: unbind got '$(cat "$driver/unbind")', not the interface ${2##*/}"
    else
        [ -z "$run" ] || fail "$1: would run '$run' on a device it must leave alone"
    fi
    echo "ok: $1"
}

stick=$(usb_device 1-1 0fcf 1008)
stick_m=$(usb_device 1-2 0fcf 1009)
other_ant=$(usb_device 1-3 0fcf 1004)
serial=$(usb_device 1-4 0403 6001)
hub_dev=$(usb_device 1-5 1d6b 0002)

expect_node "ANTUSB2 0fcf:1008 plugged in" "$stick" add granted
expect_node "ANTUSB-m 0fcf:1009 plugged in" "$stick_m" add granted
expect_node "stick re-triggered (change)" "$stick" change granted
expect_node "another Dynastream product" "$other_ant" add untouched
expect_node "a USB serial adapter" "$serial" add untouched
expect_node "a hub" "$hub_dev" add untouched
expect_node "stick removed" "$stick" remove untouched

expect_interface "usb_serial_simple binds to the stick" \
    "$(usb_interface "$stick" usb_serial_simple)" bind unbound
expect_interface "stick already bound at boot (coldplug add)" \
    "$(usb_interface "$stick_m" usb_serial_simple)" add unbound
stick_new=$(usb_device 1-8 0fcf 1008)
expect_interface "stick interface before any driver" "$(usb_interface "$stick_new" -)" add kept
expect_interface "usb_serial_simple on another device" \
    "$(usb_interface "$serial" usb_serial_simple)" bind kept
stick3=$(usb_device 1-6 0fcf 1008)
expect_interface "the bridge itself holds the stick (usbfs)" \
    "$(usb_interface "$stick3" usbfs)" bind kept

# A second event after the driver is already off writes nothing.
stick4=$(usb_device 1-7 0fcf 1008)
iface=$(usb_interface "$stick4" usb_serial_simple)
rm "$drivers/usb_serial_simple/${iface##*/}"
: >"$drivers/usb_serial_simple/unbind"
run=$(udev_test bind "$iface" | sed -n "s/^run: '\(.*\)'$/\1/p")
eval "$run" || fail "the unbind command fails when the driver is already off"
[ ! -s "$drivers/usb_serial_simple/unbind" ] || fail "unbind written for an interface already off"
echo "ok: driver already off"

echo "udev rule: all cases behave"
