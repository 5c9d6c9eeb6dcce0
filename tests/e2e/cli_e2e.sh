#!/usr/bin/env bash
# wendrake-cli as a script uses it, against the local storage service on free loopback ports:
# login, nodes, an upload of two files with four parts in flight and one under a nested key
# (--as), the listing in its three forms beside the demo account's nested keys, an upload
# interrupted by Ctrl-C and resumed, and logout. Checks the stored objects byte for byte.
#   cli_e2e.sh CLI SERVICE
set -euo pipefail

cli=$(realpath "$1") service=$(realpath "$2")
work=$(mktemp -d)
data="$work/data" files="$work/files"
mkdir -p "$files" "$work/runtime" "$work/state"
chmod 700 "$work/runtime"
pid=

cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    echo "--- service log ---" >&2
    tail -n 30 "$work/service.err" >&2 2>/dev/null || true
    exit 1
}

"$service" --data "$data" --demo --nodes 1 --account-port 0 --node-port 0 \
    >"$work/service.out" 2>"$work/service.err" &
pid=$!
for _ in $(seq 200); do
    grep -q '^ready:' "$work/service.out" && break
    sleep 0.1
done
ready=$(grep '^ready:' "$work/service.out") || fail "the service did not start"
password=$(sed -n 's/^demo account: .* password: //p' "$work/service.out")
account_port=$(sed -n 's|^ready: account https://127.0.0.1:\([0-9]*\) .*|\1|p' <<<"$ready")
node_port=${ready##*:}

export XDG_RUNTIME_DIR="$work/runtime" XDG_STATE_HOME="$work/state"
export WENDRAKE_ACCOUNT_URL="https://localhost:$account_port" WENDRAKE_NODE_PORT="$node_port"
export WENDRAKE_CA_BUNDLE="$data/tls/ca.pem"

printf '%s\n' "$password" | "$cli" login --password-stdin demo@wendrake.local ||
    fail "login"
[ "$("$cli" nodes)" = 127.0.0.2 ] || fail "nodes"

head -c $((10 * 1024 * 1024 + 7)) /dev/urandom >"$files/ten.bin"
: >"$files/empty.bin"
"$cli" upload --jobs 4 127.0.0.2 "$files/ten.bin" "$files/empty.bin" >"$work/upload.out" ||
    fail "upload"
grep -q "ten.bin -> 127.0.0.2 ten.bin: 3 parts" "$work/upload.out" || fail "no summary"
# A key may hold "/": the demo account's keys and this one show nested.
"$cli" upload --as "docs/img/ten copy.bin" 127.0.0.2 "$files/ten.bin" >/dev/null ||
    fail "upload --as a nested key"
demo_keys=$'docs/welcome.txt\ndocs/img/wendrake.svg\nphotos/2026/summer/fjord.txt'
[ "$("$cli" ls 127.0.0.2)" = "$demo_keys"$'\nten.bin\nempty.bin\ndocs/img/ten copy.bin' ] ||
    fail "ls"
[ "$("$cli" ls --json 127.0.0.2 ten)" = '["ten.bin"]' ] || fail "ls --json"
[ "$("$cli" ls --tree 127.0.0.2)" = "local
  docs
    welcome.txt
    img
      wendrake.svg
      ten copy.bin
  photos
    2026
      summer
        fjord.txt
  ten.bin
  empty.bin" ] || fail "ls --tree"

# Ctrl-C once the first part is on the journal; the upload may also have ended by then.
head -c $((200 * 1024 * 1024)) /dev/urandom >"$files/big.bin"
"$cli" upload --jobs 1 127.0.0.2 "$files/big.bin" >/dev/null 2>"$work/interrupted.err" &
upload=$!
for _ in $(seq 2000); do
    [ "$(cat "$work"/state/wendrake/*.journal 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 0.01
done
kill -INT "$upload"
status=0
wait "$upload" || status=$?
case $status in
    130) "$cli" upload --resume 127.0.0.2 "$files/big.bin" >/dev/null || fail "resume" ;;
    0) ;;
    *) fail "the interrupted upload ended with status $status" ;;
esac

for file in ten.bin empty.bin big.bin; do
    sum=$(sha256sum <"$files/$file" | cut -d' ' -f1)
    found=no
    for object in "$data"/nodes/1/objects/*; do
        [ "$(sha256sum <"$object" | cut -d' ' -f1)" = "$sum" ] && found=yes
    done
    [ $found = yes ] || fail "$file was not stored byte for byte"
done

"$cli" logout
"$cli" nodes 2>"$work/nodes.err" && fail "nodes after logout"
grep -q "not logged in" "$work/nodes.err" || fail "no 'not logged in' after logout"
echo "cli e2e: ok"
