#!/usr/bin/env bash
# Drives the real client under Xvfb with key events alone, as a person who uses no mouse would:
# sign in with Enter on Login, choose a node with the arrows and Return, upload a file through UPLOAD and
# the file dialog, start a second upload and cancel it with Escape, dismiss every box with Return
# and quit with Ctrl+Q. Checks what reached the node, the diagnostic lines and the exit status.
#   keyboard_e2e.sh CLIENT SERVICE PKI_DIR ARTIFACTS_DIR ACCOUNT_PORT NODE_PORT
set -euo pipefail

client=$(realpath "$1") service=$(realpath "$2") pki=$(realpath "$3") artifacts=$(realpath -m "$4")
account_port=$5 node_port=$6

# shellcheck source=tests/e2e/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
start_x
start_service

kept="$uploads/kept.bin" cancelled="$uploads/cancelled.bin"
head -c $((5 * 1024 * 1024)) /dev/urandom >"$kept"
# Large enough that Escape lands while chunks are still to go.
head -c $((256 * 1024 * 1024)) /dev/zero >"$cancelled"

start_client

login=$(wait_window Login)
# At 96 dpi the windows keep their sizes to the pixel.
[ "$(size_of "$login")" = 640x480 ] || fail "the login window is $(size_of "$login")"
# The mail field has the focus when the window comes up; Enter on the focused Login logs in.
log_in_by_keys "$login"
main=$(wait_window Wendrake)
wait_gone Login
[ "$(size_of "$main")" = 800x600 ] || fail "the main window is $(size_of "$main")"

# The node list has the focus; the arrows move its current row and Return selects that node.
xdotool windowfocus --sync "$main"
xdotool key Down Up
sleep 0.3
shot "$main" main-window-keyboard.png
xdotool key Return
answer_box Info

# Tab through the tree to UPLOAD and press it with Return.
xdotool windowfocus --sync "$main"
xdotool key Tab Tab Return
dialog=$(wait_window ChooseFile)
xdotool windowfocus --sync "$dialog"
xdotool type --delay 10 "$kept"
xdotool key Return
answer_box Info  # UPLOAD success
answer_box Info  # Upload success

# UPLOAD keeps the focus: Return again, and Escape in the progress dialog.
xdotool windowfocus --sync "$main"
xdotool key Return
dialog=$(wait_window ChooseFile)
xdotool windowfocus --sync "$dialog"
xdotool type --delay 10 "$cancelled"
xdotool key Return
progress=$(wait_window UPLOAD)
xdotool windowfocus --sync "$progress" key Escape
answer_box Info  # Upload Canceled
answer_box Info  # Upload Failed

xdotool windowfocus --sync "$main" key ctrl+q
status=0
wait "$client_pid" || status=$?
[ "$status" -eq 0 ] || fail "the client ended with status $status after Ctrl+Q"

address=$(sed -n 's/^clicked//p' "$work/client.out" | head -n 1)
[ -n "$address" ] || fail "no node was selected"
expect_lines "clicked$address" "$kept" "from : 0" "to : 4194304" "from : 4194304" "to : 5242880" \
    "finish" "$cancelled" "from : 0" "to : 4194304" "finish"
# Escape ended the second upload between chunks: it sent some of its parts, never all of them.
sent=$(grep -c '^from : ' "$work/client.out")
[ "$sent" -lt $((2 + 64)) ] || fail "all $((sent - 2)) chunks of the cancelled upload were sent"
# One selection writes two lines "clicked": the tree's and the window's.
[ "$(grep -c "^clicked" "$work/client.out")" -eq 2 ] || fail "Return did not select exactly once"

# The service numbers its nodes from 1 at 127.0.0.2.
node=$((${address##*.} - 1))
objects=("$data"/nodes/"$node"/objects/*)
[ ${#objects[@]} -eq 1 ] || fail "node $node holds ${#objects[@]} objects, expected 1"
cmp -s "${objects[0]}" "$kept" || fail "the stored object differs from the uploaded file"
leftovers=$(ls -A "$home")
[ -z "$leftovers" ] || fail "files left in the working folder: $leftovers"
echo "keyboard end-to-end: 1 passed, 0 failed"
