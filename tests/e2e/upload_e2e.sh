#!/usr/bin/env bash
# Drives the real client as a person would, under Xvfb with xdotool, against the local storage
# service: sign in as the demo account, pick a node, upload a 10 MiB file through the file dialog,
# pick the node again and look at the tree, where OCR must find the demo account's nested keys
# nested. Checks the stored object, the diagnostic lines and the working folder, and leaves
# screenshots of the windows in the artifacts folder. The desktop entry given must
# match the client's windows, so a desktop ties them to it.
#   upload_e2e.sh CLIENT SERVICE PKI_DIR ARTIFACTS_DIR ACCOUNT_PORT NODE_PORT DESKTOP_ENTRY
set -euo pipefail

client=$(realpath "$1") service=$(realpath "$2") pki=$(realpath "$3") artifacts=$(realpath -m "$4")
account_port=$5 node_port=$6 desktop_entry=$7

# shellcheck source=tests/e2e/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
start_x
start_service --demo

head -c $((10 * 1024 * 1024)) /dev/urandom >"$uploads/random 10 MiB.bin"
upload="$uploads/random 10 MiB.bin"

start_client

login=$(wait_window Login)
# The mail field has the focus when the window comes up.
xdotool windowfocus --sync "$login"
xdotool type --delay 20 "$mail"
click "$login" 410 160
xdotool type --delay 20 "$password"
shot "$login" login-window.png
click "$login" 246 236
main=$(wait_window Wendrake)
wait_gone Login
wm_class=$(sed -n 's/^StartupWMClass=//p' "$desktop_entry")
xprop -id "$main" WM_CLASS | grep -q -F "\"$wm_class\"" ||
    fail "the main window's $(xprop -id "$main" WM_CLASS) lacks StartupWMClass \"$wm_class\""

# Double-click the first node in the list, then answer the selection box.
click "$main" 60 32 2
answer_box Info

click "$main" 666 516
dialog=$(wait_window ChooseFile)
xdotool windowfocus --sync "$dialog"
xdotool type --delay 10 "$upload"
xdotool key Return
progress=$(wait_window UPLOAD) && shot "$progress" progress-dialog.png || true
answer_box Info  # UPLOAD success
answer_box Info  # Upload success

# Select the node again: the tree now holds the new key beside the demo keys; expand it all and
# keep a picture.
click "$main" 60 32 2
answer_box Info
click "$main" 300 62
xdotool key asterisk
sleep 0.5
shot "$main" main-window-tree.png

kill "$client_pid"

# The key docs/img/wendrake.svg stands as a chain: each component one level below the one before
# it, so OCR finds each further right than its parent (the picture at three times its size).
tree_words=$(convert "$artifacts/main-window-tree.png" -colorspace Gray -resize 300% png:- |
    tesseract stdin stdout --psm 11 tsv 2>/dev/null)
previous=-1
for word in local docs img wendrake.svg; do
    left=$(awk -F'\t' -v word="$word" '$12 == word {print $7; exit}' <<<"$tree_words")
    [ -n "$left" ] || fail "OCR does not read \"$word\" in the tree; it reads: $(
        awk -F'\t' 'NR > 1 && $12 != "" {printf "%s ", $12}' <<<"$tree_words")"
    [ "$left" -gt "$previous" ] || fail "\"$word\" is not nested below the item before it"
    previous=$left
done

# The stored object is the file, byte for byte.
stored=$(sqlite3 "$data/nodes/1/store.db" \
    "SELECT file FROM objects WHERE account = '$mail' AND key = 'random 10 MiB.bin'")
[ -n "$stored" ] || fail "the key is not in node 1's records"
cmp -s "$data/nodes/1/objects/$stored" "$upload" ||
    fail "the stored object differs from the uploaded file"

# The diagnostic lines, in order.
expected=(
    "clicked127.0.0.2"
    "$upload"
    "from : 0" "to : 4194304" "4194304"
    "from : 4194304" "to : 8388608" "4194304"
    "from : 8388608" "to : 10485760" "2097152"
    "finish"
    "clicked127.0.0.2"
)
expect_lines "${expected[@]}"
if grep -q -F "$password" "$work/client.out" "$work/client.err" "$work/service.err"; then
    fail "the password was written"
fi
# Tokens are 64 hexadecimal digits; no line of the client may hold one.
if grep -q -E '[0-9a-f]{64}' "$work/client.out"; then
    fail "a token was written"
fi
leftovers=$(ls -A "$home")
[ -z "$leftovers" ] || fail "files left in the working folder: $leftovers"
echo "end-to-end upload: 1 passed, 0 failed"
