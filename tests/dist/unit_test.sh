# The installed unit passes `systemd-analyze verify` without a word (its
# program and its man page found in the install), and its sandbox keeps the
# exposure figure of `systemd-analyze security` at what the program allows.
source "$(dirname "$0")/lib.sh"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

# Exposure (0 safest .. 10) that the unit must not exceed. What is left is what
# the program needs: the host's network namespace and user namespace (HCI
# sockets and CAP_NET_ADMIN count only there), the USB device nodes, local,
# netlink and Bluetooth sockets, CAP_NET_ADMIN itself, and capset, with which
# the program gives CAP_NET_ADMIN up once it has reset the adapter (0.1 of the
# figure: the analysis cannot see that nothing is left to give up after that).
max_exposure=1.6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/root
install_to "$dest"

program=$(manifest_path program)
man_page=$(manifest_path man)
# Verified as the instance of the ANTUSB2 stick, as udev starts it.
unit=$work/kolvarin@1008.service
# Verify the unit as installed, but find its program and man page in DESTDIR.
sed "s|^ExecStart=$program |ExecStart=$dest$program |" "$dest$(manifest_path unit)" >"$unit"
grep -q "^ExecStart=$dest$program " "$unit" || fail "ExecStart does not run $program"

out=$(MANPATH=$dest$(dirname "$(dirname "$man_page")") systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"

report=$(systemd-analyze security --offline=true "$unit" 2>&1) ||
    fail "systemd-analyze security failed: $report"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$exposure" ] || fail "no exposure figure in: $report"
echo "exposure of kolvarin@1008.service: $exposure"
awk -v e="$exposure" -v max="$max_exposure" 'BEGIN { exit !(e <= max) }' || {
    grep '✗' <<<"$report" >&2 || true
    fail "exposure $exposure is above $max_exposure"
}

# Only the capability that hciconfig's HCIDEVDOWN/HCIDEVUP ioctls check.
for key in AmbientCapabilities CapabilityBoundingSet; do
    [ "$(unit_value "$unit" $key)" = CAP_NET_ADMIN ] ||
        fail "$key is '$(unit_value "$unit" $key)', the program needs CAP_NET_ADMIN alone"
done
# The program gives it up after the reset: capset must pass the filter.
unit_value "$unit" SystemCallFilter | grep -qw capset ||
    fail "capset is filtered out: the program could not give up CAP_NET_ADMIN"

# A fatal stop is retried without end; a command-line error is not.
[ "$(unit_value "$unit" Restart)" = on-failure ] || fail "Restart is not on-failure"
[ "$(unit_value "$unit" StartLimitIntervalSec)" = 0 ] ||
    fail "a start limit would end the retries of a missing stick"
unit_value "$unit" RestartPreventExitStatus | grep -qw 1 ||
    fail "a bad option in the defaults file would be retried for ever"

# The program tells systemd when it is ready and pings its watchdog.
[ "$(unit_value "$unit" Type)" = notify ] || fail "Type is not notify"
[ "$(unit_value "$unit" NotifyAccess)" = main ] || fail "NotifyAccess is not main"
case "$(unit_value "$unit" WatchdogSec)" in
'' | 0 | 0s | infinity) fail "no WatchdogSec: a wedged bridge would never be restarted" ;;
esac

# Bound to its stick's device unit, named after the instance: with no stick
# nothing runs, an unplug stops it. The udev rule alone starts it (see the
# rule's test): no [Install], so nothing else (a boot, a bluetoothd start)
# starts a bridge that waits for a device.
stick_unit=$(unit_value "$unit" BindsTo | sed s/%i/1008/g)
[ "$stick_unit" = sys-subsystem-usb-devices-antstick1008.device ] ||
    fail "BindsTo is '$stick_unit', not the device unit of stick 1008"
unit_value "$unit" After | sed s/%i/1008/g | grep -qxF "$stick_unit" || fail "not ordered after $stick_unit"
[ -z "$(unit_value "$unit" WantedBy)" ] ||
    fail "WantedBy is '$(unit_value "$unit" WantedBy)': only the stick's plug may start it"
grep -q -- "--product=0x%i " "$dest$(manifest_path unit)" ||
    fail "ExecStart does not open the stick the instance is named after"
# Not stopped along with bluetoothd: it waits for it and registers again, so
# a stop and start of bluetooth leaves it serving.
for key in PartOf BindsTo Requires Requisite; do
    unit_value "$unit" $key | grep -qw bluetooth.service &&
        fail "$key names bluetooth.service: a stop of bluetooth would stop the bridge for good"
done
# bluetoothd is brought back when it dies, and the drop-in says nothing else.
dropin=$dest$(manifest_path bluetooth-dropin)
[ "$(unit_value "$dropin" Restart)" = on-failure ] || fail "the bluetooth.service drop-in does not restart it"
[ "$(grep -cvE '^(#|$|\[Service\]$)' "$dropin")" = 2 ] ||
    fail "the bluetooth.service drop-in changes more than its restart: $(cat "$dropin")"

echo "unit verifies"
