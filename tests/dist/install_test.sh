# cmake --install into a DESTDIR puts every file where the tree says, and the
# installed files agree with each other: the unit runs the installed program
# with the installed defaults file, as the user the sysusers entry makes, in
# the groups the udev rule and BlueZ's D-Bus policy grant, and every shell
# finds its completion where it looks.
source "$(dirname "$0")/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/root
install_to "$dest"

# Nothing lands outside DESTDIR.
grep -E '^-- (Installing|Up-to-date):' "$dest.log" | sed -E 's/^-- [A-Za-z-]+: //' >"$work/installed"
[ -s "$work/installed" ] || fail "the install reported no files"
while read -r path; do
    case $path in
    "$dest"/*) ;;
    *) fail "installed outside DESTDIR: $path" ;;
    esac
done <"$work/installed"

# Every expected file is there, under its own name.
while read -r kind path; do
    case $kind in
    bash | zsh | fish)
        if ! completion_works "$kind"; then
            echo "note: the program writes no $kind completion yet, so none is installed"
            [ ! -e "$dest$path" ] || fail "$kind completion installed although the program writes none"
            continue
        fi
        ;;
    esac
    [ -f "$dest$path" ] || fail "$kind file missing: $path"
    [ -s "$dest$path" ] || fail "$kind file empty: $path"
    grep -qxF "$dest$path" "$work/installed" || fail "$kind file not reported by the install: $path"
done <"$BRIDGE_MANIFEST"

program=$(manifest_path program)
unit=$dest$(manifest_path unit)
defaults=$(manifest_path defaults)
sysusers=$dest$(manifest_path sysusers)
rule=$dest$(manifest_path udev)

[ -x "$dest$program" ] || fail "program not executable: $program"
"$dest$program" --version | grep -q '^kolvarin version ' || fail "installed program does not run"

# The unit runs the installed program and reads the installed defaults file.
exec_start=$(unit_value "$unit" ExecStart)
[ "${exec_start%% *}" = "$program" ] || fail "ExecStart runs ${exec_start%% *}, installed is $program"
[ "$(unit_value "$unit" EnvironmentFile)" = "-$defaults" ] ||
    fail "EnvironmentFile is $(unit_value "$unit" EnvironmentFile), installed is -$defaults"

# Every variable of the command line has a default in the unit (so a deleted
# defaults file still starts) and a line in the defaults file.
vars=$(grep -o '\${[A-Z_]*}' <<<"$exec_start" | tr -d '${}' | sort -u)
[ -n "$vars" ] || fail "ExecStart takes no options from the defaults file"
environment=$(unit_value "$unit" Environment)
for var in $vars; do
    grep -qE "(^| )$var=" <<<"$environment" || fail "no default for $var in the unit's Environment="
    grep -qE "^$var=" "$dest$defaults" || fail "$var is not set in the defaults file"
done
# The lines of every page are offered, and left out of the journal by default.
grep -qx '#KOLVARIN_LOG_LEVEL=debug' "$dest$defaults" ||
    fail "the defaults file does not offer #KOLVARIN_LOG_LEVEL=debug"
# The defaults file is plain assignments (systemd reads no shell code).
if grep -vE '^(#.*|[A-Z_]+=[^`$;|&]*|)$' "$dest$defaults"; then
    fail "defaults file has lines that are not comments or assignments"
fi

# The user and groups fit together.
user=$(unit_value "$unit" User)
group=$(unit_value "$unit" Group)
awk -v u="$user" '$1 == "u" && $2 == u { found = 1 } END { exit !found }' "$sysusers" ||
    fail "sysusers entry does not create the unit's user $user"
awk -v g="$group" '($1 == "u" || $1 == "g") && $2 == g { found = 1 } END { exit !found }' \
    "$sysusers" || fail "sysusers entry does not create the unit's group $group"
rule_groups=$(grep -o 'GROUP="[^"]*"' "$rule" | sed 's/GROUP="\(.*\)"/\1/' | sort -u)
[ -n "$rule_groups" ] || fail "the udev rule grants no group"
for g in $rule_groups; do
    [ "$g" = "$group" ] || fail "udev rule grants group $g, the service runs as group $group"
done
policy=
for f in /etc/dbus-1/system.d/bluetooth.conf /usr/share/dbus-1/system.d/bluetooth.conf; do
    [ -f "$f" ] && policy=$f && break
done
if [ -n "$policy" ]; then
    bluez_group=$(grep -o '<policy group="[^"]*"' "$policy" | sed 's/.*group="\(.*\)"/\1/' | head -n1)
    [ -n "$bluez_group" ] || fail "no group policy in $policy"
    awk -v u="$user" -v g="$bluez_group" '$1 == "m" && $2 == u && $3 == g { found = 1 }
        END { exit !found }' "$sysusers" ||
        fail "sysusers entry does not put $user into group $bluez_group of $policy"
else
    echo "note: no BlueZ D-Bus policy on this machine, group membership not compared"
fi

# Each shell loads the installed completion from where it looks for it.
prefix_share=$(awk '$1 == "datadir" { print $2 }' "${BRIDGE_MANIFEST%/*}/install-dirs.txt")
bash_file=$(manifest_path bash)
if completion_works bash; then
    loader=/usr/share/bash-completion/bash_completion
    [ -f "$loader" ] || skip "bash-completion is not installed"
    XDG_DATA_DIRS=$dest$prefix_share PATH=$dest$(dirname "$program"):$PATH bash -c \
        "source $loader; __load_completion kolvarin && complete -p kolvarin" >/dev/null ||
        fail "bash-completion does not load $bash_file from its completions directory"
fi
zsh_file=$(manifest_path zsh)
if completion_works zsh; then
    command -v zsh >/dev/null || skip "zsh is not installed"
    # The directory is on zsh's own $fpath, and the file registers itself.
    zsh -f -c 'print -l $fpath' | grep -qxF "$(dirname "$zsh_file")" ||
        fail "$(dirname "$zsh_file") is not on zsh's \$fpath"
    zsh -f -c "fpath=($dest$(dirname "$zsh_file") \$fpath); autoload -U compinit; compinit -u -D;
        (( \$+_comps[kolvarin] ))" || fail "zsh does not register $zsh_file for kolvarin"
fi
fish_file=$(manifest_path fish)
if completion_works fish; then
    command -v fish >/dev/null || skip "fish is not installed"
    out=$(XDG_DATA_DIRS=$dest$prefix_share PATH=$dest$(dirname "$program"):$PATH \
        HOME=$work XDG_CONFIG_HOME=$work/config fish -c 'complete -C"kolvarin --ve"')
    grep -q -- '--vendor' <<<"$out" || fail "fish does not load $fish_file: got '$out'"
fi

echo "install into DESTDIR: all files in place and consistent"
