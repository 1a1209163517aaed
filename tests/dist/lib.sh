# Helpers of the dist tests (sourced). The environment comes from CMake.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# manifest_path <kind>: where the install puts the file of that kind.
manifest_path() {
    awk -v k="$1" '$1 == k { print $2 }' "$BRIDGE_MANIFEST"
}

# install_to <destdir>: cmake --install of the build into <destdir>.
install_to() {
    DESTDIR=$1 cmake --install "$BRIDGE_BUILD_DIR" >"$1.log" 2>&1 ||
        { cat "$1.log" >&2; fail "cmake --install into a DESTDIR failed"; }
}

# unit_value <unit file> <key>: the values of key=, one per line.
unit_value() {
    sed -n "s/^$2=//p" "$1"
}

# completion_works <shell>: the built program writes a completion script.
completion_works() {
    "$BRIDGE_PROGRAM" completion "$1" >/dev/null 2>&1
}
