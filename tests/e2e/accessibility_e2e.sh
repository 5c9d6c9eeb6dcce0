#!/usr/bin/env bash
# Starts the real client under Xvfb in a session bus of its own, then the accessibility bus, and
# walks the accessible tree of each window as a screen reader sees it (accessible_tree.py, with
# pyatspi): the login window, the main window and the selection box. Fails on any control that a
# person operates without a name or a role. The trees land in the artifacts folder.
#   accessibility_e2e.sh CLIENT SERVICE PKI_DIR ARTIFACTS_DIR ACCOUNT_PORT NODE_PORT
set -euo pipefail

if [ -z "${WENDRAKE_E2E_SESSION_BUS:-}" ]; then
    exec env WENDRAKE_E2E_SESSION_BUS=1 dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi

client=$(realpath "$1") service=$(realpath "$2") pki=$(realpath "$3") artifacts=$(realpath -m "$4")
account_port=$5 node_port=$6
here=$(dirname "${BASH_SOURCE[0]}")

# shellcheck source=tests/e2e/common.sh
source "$here/common.sh"
start_x
start_service
# Qt asks for the accessibility bus at start-up and follows it when it comes later; one met
# during start-up is not always taken. So the bus comes after the client, and Qt is told to serve
# it whatever the desktop's setting.
start_client QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
login=$(wait_window Login)
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)

walk() {  # window title, artifact name
    /usr/bin/python3 "$here/accessible_tree.py" "$(basename "$client")" "$1" \
        >"$artifacts/$2" 2>&1 || { cat "$artifacts/$2" >&2; fail "the window \"$1\""; }
    tail -n 1 "$artifacts/$2"
}

walk Login accessible-login.txt
log_in_by_keys "$login"
main=$(wait_window Wendrake)
walk Wendrake accessible-main.txt

xdotool windowfocus --sync "$main" key Return
wait_window Info >/dev/null
walk Info accessible-selection-box.txt
answer_box Info
xdotool windowfocus --sync "$main" key ctrl+q
wait "$client_pid" || fail "the client ended with status $?"
echo "accessibility end-to-end: 1 passed, 0 failed"
