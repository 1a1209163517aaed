# The man page renders without a warning, documents every option the program
# offers and every exit status, and names the files where the install puts them.
source "$(dirname "$0")/lib.sh"

command -v man >/dev/null || skip "man (man-db) is not installed"
page=$BRIDGE_MAN_PAGE
[ -s "$page" ] || fail "man page not built: $page"

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man reports: $warnings"
text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>/dev/null | col -b)
[ -n "$text" ] || fail "man renders nothing"

# Every long option of the help text is documented.
help=$("$BRIDGE_PROGRAM" --help) || fail "bridge --help failed"
options=$(grep -oE '(^|[ ,])--[a-z][a-z-]*' <<<"$help" | tr -d ' ,' | sort -u)
[ -n "$options" ] || fail "no options in: $help"
for option in $options; do
    grep -qE "^ +$option\b|^ +-[a-z], $option\b" <<<"$text" ||
        fail "option $option of bridge --help is not documented"
done

for status in 0 1 2; do
    sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<<"$text" | grep -qE "^ +$status( |$)" ||
        fail "exit status $status is not documented"
done

for kind in unit udev defaults sysusers; do
    path=$(manifest_path "$kind")
    sed -n '/^FILES/,/^[A-Z]/p' <<<"$text" | grep -qF "$path" ||
        fail "FILES does not name the $kind file $path"
done

echo "man page renders cleanly and covers options, statuses and files"
