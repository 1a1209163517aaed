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
unit=$work/kolvarin.service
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
echo "exposure of kolvarin.service: $exposure"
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

# Bound to the stick's device unit and started by it alone: with no stick
# nothing runs (a boot or a bluetoothd start would otherwise start a bridge
# that waits for a device), an unplug stops it.
stick_unit=$(unit_value "$unit" BindsTo)
[[ "$stick_unit" == *.device ]] || fail "BindsTo is '$stick_unit', not the stick's device unit"
unit_value "$unit" After | grep -qw "$stick_unit" || fail "not ordered after $stick_unit"
[ "$(unit_value "$unit" WantedBy)" = "$stick_unit" ] ||
    fail "WantedBy is '$(unit_value "$unit" WantedBy)', the stick's device unit alone starts it"
[ "$(unit_value "$unit" PartOf)" = bluetooth.service ] ||
    fail "PartOf is '$(unit_value "$unit" PartOf)': a bluetoothd restart must restart the bridge"

echo "unit verifies"
