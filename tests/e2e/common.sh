# Shared by the end-to-end scripts, which source it: an X server, the local storage service with
# an account, the client, and helpers that find, click, type into and photograph its windows.
# The sourcing script sets client, service, pki, artifacts, account_port and node_port first.
# shellcheck shell=bash

mail="e2e@wendrake.test"
password="e2e-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
work=$(mktemp -d)
data="$work/data" home="$work/home" uploads="$work/files"
mkdir -p "$home" "$uploads" "$artifacts"
pids=()

cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    echo "--- client output ---" >&2
    cat "$work/client.out" >&2 2>/dev/null || true
    cat "$work/client.err" >&2 2>/dev/null || true
    echo "--- service log ---" >&2
    tail -n 30 "$work/service.err" >&2 2>/dev/null || true
    exit 1
}

wait_for() {  # description, command...; up to 20 s
    local what=$1
    shift
    for _ in $(seq 200); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "timed out waiting for $what"
}

start_x() {  # [screen size, default 1280x1024]; exports DISPLAY
    # The X server picks a free display number and tells it on a descriptor. It keeps what is
    # set on its root window when a client such as xprop disconnects. Its screen states 100 dpi
    # and no Xft.dpi, as a bare X server does: the windows keep their sizes to the pixel there.
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 "${1:-1280x1024}x24" -noreset -nolisten tcp \
        >/dev/null 2>&1 &
    pids+=($!)
    read -r -t 20 -u "$display_fd" display_number || fail "Xvfb did not start"
    export DISPLAY=":$display_number"
}

start_service() {  # [--demo]: two nodes and the account $mail with $password, or with --demo
    # the demo account instead, whose nested keys each node holds; $mail and $password name it then
    local demo=()
    if [ "${1:-}" = --demo ]; then
        demo=(--demo)
    else
        printf '%s\n' "$password" | "$service" --data "$data" --add-account "$mail" >/dev/null
    fi
    "$service" --data "$data" --account-port "$account_port" --node-port "$node_port" \
        --nodes 2 --cert "$pki/server.pem" --key "$pki/server.key" "${demo[@]}" \
        >"$work/service.out" 2>"$work/service.err" &
    pids+=($!)
    wait_for "the service" grep -q '^ready:' "$work/service.out"
    if [ ${#demo[@]} -gt 0 ]; then
        mail=demo@wendrake.local
        password=$(sed -n "s/^demo account: $mail password: //p" "$work/service.out")
        [ -n "$password" ] || fail "the service printed no demo password"
    fi
}

start_client() {  # [env assignments...]; sets client_pid
    (cd "$home" && exec env -u QT_QPA_PLATFORM "$@" "$client") \
        >"$work/client.out" 2>"$work/client.err" &
    client_pid=$!
    pids+=("$client_pid")
}

window() {  # title: prints the id of the visible window with exactly that title
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1
}
shown() { [ -n "$(window "$1")" ]; }
gone() { [ -z "$(window "$1")" ]; }
closed() { ! xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1"; }
wait_window() {  # title
    wait_for "the window \"$1\"" shown "$1"
    window "$1"
}
wait_gone() {  # title
    wait_for "the window \"$1\" to close" gone "$1"
}
click() {  # window, x, y (window coordinates), [count]
    xdotool mousemove --window "$1" "$2" "$3" click --repeat "${4:-1}" --delay 120 1
    sleep 0.3
}
answer_box() {  # the information box titled "$1": OK
    local box
    box=$(wait_window "$1")
    xdotool windowfocus --sync "$box" key Return
    wait_for "the box \"$1\" to close" closed "$box"
}
log_in_by_keys() {  # login window: the mail, Tab, the password, Tab to Login and Return
    xdotool windowfocus --sync "$1"
    xdotool type --delay 20 "$mail"
    xdotool key Tab
    xdotool type --delay 20 "$password"
    xdotool key Tab Return
}
size_of() {  # window: prints WIDTHxHEIGHT
    xwininfo -id "$1" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}'
}
shot() {  # window, file name
    import -display "$DISPLAY" -window "$1" "$artifacts/$2"
}

# The lines of the client's output that match, in order, each of the arguments, one after the
# other; other lines may come between them.
expect_lines() {
    local expected=("$@") position=0 line
    while IFS= read -r line; do
        [ $position -lt ${#expected[@]} ] && [ "$line" = "${expected[$position]}" ] &&
            position=$((position + 1))
    done <"$work/client.out"
    [ $position -eq ${#expected[@]} ] || fail "line \"${expected[$position]}\" missing or out of order"
}
