#!/usr/bin/env bash
# Power cut: the local storage service stores objects on an ext4 file system on a loop device;
# right after the last upload was answered 200, the disk image is copied without a sync (what
# a disk holds when the power goes), and a service started on the copy must serve every
# acknowledged object byte for byte: new keys, and a key replaced since its first version was
# synced.
#
# Usage: scripts/power_cut.sh SERVICE_EXECUTABLE [OBJECTS [MIB_PER_OBJECT]]
# Needs root (losetup, mount). Exit status: 0 all intact, 1 something lost, 77 cannot run here.
set -euo pipefail

service=$(realpath "$1")
objects=${2:-8}
mib=${3:-4}

if [ "$(id -u)" -ne 0 ]; then
    echo "power cut: needs root for losetup and mount; skipped" >&2
    exit 77
fi

work=$(mktemp -d)
loops=() mounts=() pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        { kill -9 "$pid" && wait "$pid"; } 2>/dev/null || true
    done
    for mnt in "${mounts[@]}"; do umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; done
    for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "power cut: FAILED: $*" >&2
    tail -n 20 "$work/service.err" >&2 2>/dev/null || true
    exit 1
}

# Attaches image $1 and mounts it on $2; exit 77 when loop devices cannot be had here.
attach() {
    local loop
    loop=$(losetup --find --show "$1" 2>/dev/null) || {
        echo "power cut: no loop device available; skipped" >&2
        exit 77
    }
    loops+=("$loop")
    mkdir -p "$2"
    mount -t ext4 "$loop" "$2" || fail "cannot mount $1"
    mounts+=("$2")
}

detach() {  # mount point
    umount "$1"
    mounts=("${mounts[@]/$1/}")
    losetup -d "${loops[0]}"
    loops=("${loops[@]:1}")
}

# Starts the service on data folder $1; sets account_port, node_port and service_pid.
start_service() {
    "$service" --data "$1" --account-port 0 --node-port 0 --nodes 1 \
        >"$work/service.out" 2>"$work/service.err" &
    service_pid=$!
    pids+=("$service_pid")
    for _ in $(seq 200); do
        grep -q '^ready:' "$work/service.out" && break
        kill -0 "$service_pid" 2>/dev/null || fail "the service did not start"
        sleep 0.1
    done
    local ready
    ready=$(grep '^ready:' "$work/service.out") || fail "the service did not get ready"
    account_port=$(sed -E 's/.*account https:\/\/127\.0\.0\.1:([0-9]+).*/\1/' <<<"$ready")
    node_port=$(sed -E 's/.* nodes 127\.0\.0\.2:([0-9]+).*/\1/' <<<"$ready")
}

# Signs in and keeps the token for api.
sign_in() {  # data folder
    local salt hash
    salt=$(head -c 48 /dev/urandom | base64 -w0 | tr '+' '.')
    salt=${salt:0:21}u
    hash=$(perl -e 'print crypt($ARGV[0], $ARGV[1])' "$password" "\$2b\$10\$$salt")
    token=$(curl -sS --cacert "$1/tls/ca.pem" --data-urlencode "email=$mail" \
        --data-urlencode "password=$hash" "https://127.0.0.1:$account_port/api/accounts/login" |
        sed -nE 's/.*"refresh_token":"([0-9a-f]+)".*/\1/p')
    [ -n "$token" ] || fail "cannot sign in"
}

# curl to node 1 with the token; prints the body, fails unless the status is 200.
api() {  # data folder, method, path and query, curl arguments...
    local data=$1 method=$2 target=$3
    shift 3
    local out status
    out=$(printf 'header = "Authorization: Bearer %s"\n' "$token" |
        curl -sS -K - --cacert "$data/tls/ca.pem" -X "$method" -w '\n%{http_code}' "$@" \
            "https://127.0.0.2:$node_port$target")
    status=${out##*$'\n'}
    [ "$status" = 200 ] || fail "$method $target answered $status"
    printf '%s' "${out%$'\n'*}"
}

upload() {  # data folder, key, file: two parts
    local data=$1 key=$2 file=$3 id half etag1 etag2
    id=$(api "$data" POST "/mp/$key?file=$key&content_type=NoneType&upload_id" -d '' |
        sed -nE 's/.*"upload_id":"([0-9a-f]+)".*/\1/p')
    half=$(($(stat -c %s "$file") / 2))
    head -c "$half" "$file" >"$work/part1"
    tail -c +$((half + 1)) "$file" >"$work/part2"
    etag1=$(api "$data" PUT "/mp/$key?upload_id=$id&part_number=1" \
        -F "file=@$work/part1;type=application/octet-stream" | sed -nE 's/.*"etag":"([0-9a-f]+)".*/\1/p')
    etag2=$(api "$data" PUT "/mp/$key?upload_id=$id&part_number=2" \
        -F "file=@$work/part2;type=application/octet-stream" | sed -nE 's/.*"etag":"([0-9a-f]+)".*/\1/p')
    api "$data" POST "/mp/$key?file=$key&content_type=NoneType&upload_id=$id" \
        --data-binary "{\"parts\": [{\"part_number\": 1, \"etag\": \"$etag1\"}, {\"part_number\": 2, \"etag\": \"$etag2\"}]}" >/dev/null
}

mail="power@wendrake.test"
password="cut-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
truncate -s 256M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
attach "$work/disk.img" "$work/disk"
data="$work/disk/data"
printf '%s\n' "$password" | "$service" --data "$data" --add-account "$mail" >/dev/null
start_service "$data"
sign_in "$data"

mkdir -p "$work/sent"
for i in $(seq "$objects"); do head -c $((mib << 20)) /dev/urandom >"$work/sent/object-$i.bin"; done
head -c $((mib << 20)) /dev/urandom >"$work/sent/replaced-v1.bin"
head -c $((mib << 20)) /dev/urandom >"$work/sent/replaced-v2.bin"

# A first version, written out to the disk for certain, then replaced after the sync.
upload "$data" replaced.bin "$work/sent/replaced-v1.bin"
sync
upload "$data" replaced.bin "$work/sent/replaced-v2.bin"
for i in $(seq "$objects"); do upload "$data" "object-$i.bin" "$work/sent/object-$i.bin"; done
acknowledged=$EPOCHREALTIME
# A control written the ordinary way, without a sync: it shows what the cut takes away.
head -c $((mib << 20)) /dev/urandom >"$work/disk/control.bin"
dirty_kib=$(awk '/^Dirty:/ {print $2}' /proc/meminfo)

# The power goes: what the image holds now is what the disk holds.
cp --sparse=never "$work/disk.img" "$work/cut.img"
copied=$EPOCHREALTIME
{ kill -9 "$service_pid" && wait "$service_pid"; } 2>/dev/null || true
detach "$work/disk"

attach "$work/cut.img" "$work/cut"
data="$work/cut/data"
start_service "$data"
sign_in "$data"
listing=$(api "$data" GET /nixls)

intact=0 lost=()
check() {  # key, the file sent
    local file
    file=$(sqlite3 "$data/nodes/1/store.db" \
        "SELECT file FROM objects WHERE account = '$mail' AND key = '$1'")
    if grep -q "\"key\":\"$1\"" <<<"$listing" && [ -n "$file" ] &&
        cmp -s "$data/nodes/1/objects/$file" "$2"; then
        intact=$((intact + 1))
    else
        lost+=("$1")
    fi
}
check replaced.bin "$work/sent/replaced-v2.bin"
for i in $(seq "$objects"); do check "object-$i.bin" "$work/sent/object-$i.bin"; done

total=$((objects + 1))
printf 'power cut: %d objects of %d MiB acknowledged (one replacing a synced older version),\n' \
    "$total" "$mib"
printf '  %d KiB dirty in the page cache at the cut, image copied %.2f s after the last 200;\n' \
    "$dirty_kib" "$(awk "BEGIN {print $copied - $acknowledged}")"
printf '  after the restart on the copy: %d intact, %d lost or damaged%s\n' "$intact" \
    "${#lost[@]}" "${lost[*]:+ (${lost[*]})}"
control=$(stat -c '%s bytes' "$work/cut/control.bin" 2>/dev/null || echo "missing")
printf '  a control file of %d bytes written without a sync: %s after the cut\n' \
    $((mib << 20)) "$control"
warnings=$(grep -c '^warning' "$work/service.err" || true)
printf '  warnings at the restart: %d\n' "$warnings"
[ ${#lost[@]} -eq 0 ] || fail "acknowledged objects were lost"
echo "power cut: every acknowledged object intact"
