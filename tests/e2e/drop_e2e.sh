#!/usr/bin/env bash
# Drops local files onto the real client under Xvfb as a file manager does: a drag source of the
# tests' own (drag_source, a Qt program that starts a drag of text/uri-list file addresses when
# the mouse is pressed on it) is driven with xdotool, pressed, moved onto the main window's tree
# and released there, so the drop goes through the window system's drag and drop protocol (XDND).
# Each case below is one drop: what is dropped, the information boxes that must follow in order
# (each photographed and read by OCR), and the keys that must then hold the dropped files byte for
# byte at the selected node. Checks too the diagnostic lines of each uploaded file and the working
# folder. Screenshots land in the artifacts folder.
#   drop_e2e.sh CLIENT SERVICE DRAG_SOURCE PKI_DIR ARTIFACTS_DIR ACCOUNT_PORT NODE_PORT
set -euo pipefail

client=$(realpath "$1") service=$(realpath "$2") drag_source=$(realpath "$3")
pki=$(realpath "$4") artifacts=$(realpath -m "$5") account_port=$6 node_port=$7

# shellcheck source=tests/e2e/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
start_x
start_service

# What the cases drop, in $uploads: files of more than one chunk, names with a blank, a folder.
head -c $((5 * 1024 * 1024)) /dev/urandom >"$uploads/one file.bin"
head -c $((4 * 1024 * 1024 + 1)) /dev/urandom >"$uploads/first.bin"
head -c 3000 /dev/urandom >"$uploads/second.bin"
mkdir -p "$uploads/folder/below"
head -c 1000 /dev/urandom >"$uploads/folder/below/inside.bin"

# The cases, one a row: name | dropped (names in $uploads, blank-separated with a blank in a name
# as %20) | the boxes in order, their texts as OCR must read them ("/" between boxes) | the keys
# then stored, each with the file it must hold (KEY=NAME, blank-separated, %20 as above).
# A drop of several files uploads them one after another, each with its own progress dialog and
# boxes; a folder is refused with a box that names it, and nothing of it is sent.
cases=(
    "one file | one%20file.bin | UPLOAD success / Upload success | one%20file.bin=one%20file.bin"
    "two files | first.bin second.bin | UPLOAD success / Upload success / UPLOAD success / Upload success | first.bin=first.bin second.bin=second.bin"
    "a folder | folder | folder: a folder (wendrake-cli upload -r uploads folders) | "
)

trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }
unescape() { echo "${1//%20/ }"; }

# OCR's words of a box, on one line: the screenshot at three times its size, where tesseract reads
# these fonts best.
box_text() {  # screenshot
    convert "$1" -colorspace Gray -resize 300% png:- | tesseract stdin stdout --psm 6 2>/dev/null |
        tr -s ' \t\n' '   '
}

# Waits for the next information box, photographs it, requires OCR to read `text` in it (blanks
# aside: OCR may read "-r" as "- r") and answers it with OK.
read_box() {  # case slug, box number, text
    local box picture="$artifacts/drop-$1-box-$2.png" seen
    box=$(wait_window Info)
    sleep 0.3
    shot "$box" "$(basename "$picture")"
    seen=$(box_text "$picture")
    grep -qF -- "${3// /}" <<<"${seen// /}" || fail "$1: box $2 should read \"$3\"; OCR reads: $seen"
    xdotool windowfocus --sync "$box" key Return
    wait_for "the box \"$3\" to close" closed "$box"
}

# Presses the mouse on the drag source, moves the pointer onto the main window's tree in steps
# and releases it there once the window has taken the drag.
drag_onto_tree() {  # source window, main window, source's output
    local x
    xdotool mousemove --window "$1" 100 60 mousedown 1
    for x in 700 600 500 400; do
        sleep 0.1
        xdotool mousemove --window "$2" "$x" 200
    done
    wait_for "the main window to take the drag" grep -q '^accepted copy$' "$3"
    xdotool mouseup 1
    wait_for "the drop to end" grep -q '^dropped' "$3"
    grep -q '^dropped copy$' "$3" || fail "the drop ended as: $(grep '^dropped' "$3")"
}

# The stored object under `key` at node 1 is the file `name` in $uploads, byte for byte.
check_object() {  # case, key, name
    local stored
    stored=$(sqlite3 "$data/nodes/1/store.db" \
        "SELECT file FROM objects WHERE account = '$mail' AND key = '${2//\'/\'\'}'")
    [ -n "$stored" ] || fail "$1: no key \"$2\" in node 1's records"
    cmp -s "$data/nodes/1/objects/$stored" "$uploads/$3" ||
        fail "$1: the object under \"$2\" differs from $3"
}

start_client
login=$(wait_window Login)
log_in_by_keys "$login"
main=$(wait_window Wendrake)
wait_gone Login
click "$main" 60 32 2
answer_box Info

passed=0
for row in "${cases[@]}"; do
    IFS='|' read -r name dropped boxes stored <<<"$row"
    name=$(trim "$name")
    slug=${name// /-}
    paths=()
    for item in $dropped; do paths+=("$uploads/$(unescape "$item")"); done
    objects_before=$(sqlite3 "$data/nodes/1/store.db" "SELECT count(*) FROM objects")
    lines_before=$(wc -l <"$work/client.out")

    "$drag_source" "${paths[@]}" >"$work/drag-$slug.out" 2>"$work/drag-$slug.err" &
    source_pid=$!
    pids+=("$source_pid")
    source_window=$(wait_window "Drag source")
    drag_onto_tree "$source_window" "$main" "$work/drag-$slug.out"

    number=0
    IFS='/' read -r -a texts <<<"$boxes"
    for text in "${texts[@]}"; do
        number=$((number + 1))
        read_box "$slug" "$number" "$(trim "$text")"
    done
    sleep 0.5
    gone Info || fail "$name: a box more than the $number expected"
    kill "$source_pid"

    count=0
    for pair in $stored; do
        check_object "$name" "$(unescape "${pair%%=*}")" "$(unescape "${pair#*=}")"
        count=$((count + 1))
    done
    objects=$(sqlite3 "$data/nodes/1/store.db" "SELECT count(*) FROM objects")
    [ "$objects" -eq $((objects_before + count)) ] ||
        fail "$name: node 1 holds $((objects - objects_before)) new objects, expected $count"
    # Each uploaded file's lines begin with its path; the upload's last line is "finish".
    tail -n +"$((lines_before + 1))" "$work/client.out" >"$work/lines-$slug"
    for pair in $stored; do
        grep -qxF "$uploads/$(unescape "${pair#*=}")" "$work/lines-$slug" ||
            fail "$name: no line with the path of ${pair#*=}"
    done
    [ "$(grep -c '^finish$' "$work/lines-$slug" || true)" -eq "$count" ] ||
        fail "$name: not one line \"finish\" per uploaded file"
    passed=$((passed + 1))
done

xdotool windowfocus --sync "$main" key ctrl+q
wait "$client_pid" || fail "the client ended with status $?"
if grep -q -F "$password" "$work/client.out" "$work/client.err"; then
    fail "the password was written"
fi
leftovers=$(ls -A "$home")
[ -z "$leftovers" ] || fail "files left in the working folder: $leftovers"
echo "end-to-end drop: $passed passed, 0 failed"
