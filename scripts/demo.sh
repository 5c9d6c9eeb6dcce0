#!/usr/bin/env bash
# Tries the client on this machine: installs what is missing (Debian 12), builds the local storage
# service and a client configured for it, starts the service with a demo account and two nodes,
# prints the demo mail and password, starts the client, and stops the service when the client
# exits. WENDRAKE_DEMO_ACCOUNT_PORT and WENDRAKE_DEMO_NODE_PORT choose other ports.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
account_port=${WENDRAKE_DEMO_ACCOUNT_PORT:-8443}
node_port=${WENDRAKE_DEMO_NODE_PORT:-8444}
build=$root/build/demo
data=$root/build/demo-data

scripts/install-deps.sh build-essential cmake qtbase5-dev libxcb1-dev libcurl4-openssl-dev libidn2-dev libcrypt-dev pkg-config \
    nlohmann-json3-dev libboost1.81-dev libcli11-dev libsqlite3-dev libssl-dev librsvg2-bin help2man fonts-dejavu-core \
    fonts-liberation

# The service makes its certificate authority in the data folder on its first start; the client
# is built to trust that authority alone.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DACCOUNT_BASE_URL="https://localhost:$account_port" -DNODE_PORT="$node_port" \
    -DCA_BUNDLE="$data/tls/ca.pem" >/dev/null
cmake --build "$build" -j"$(nproc)" --target wendrake wendrake-storage-service

run_client=("$build/src/wendrake")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "There is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), and the client is"
    echo "a desktop program. It can run under Xvfb, an X server without a screen, where you can"
    echo "look at it with a VNC viewer or screenshots but not see it directly."
    answer=n
    if [ -t 0 ]; then
        read -r -p "Run it under Xvfb? [y/N] " answer
    fi
    case $answer in
        y | Y | yes) ;;
        *) exit 1 ;;
    esac
    scripts/install-deps.sh xvfb xauth
    run_client=(xvfb-run -a -s "-screen 0 1280x1024x24" "${run_client[@]}")
fi

mkdir -p "$data"
service_out=$data/service.out
"$build/service/wendrake-storage-service" --data "$data" --demo --nodes 2 \
    --account-port "$account_port" --node-port "$node_port" >"$service_out" 2>"$data/service.log" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q '^ready:' "$service_out" && break
    kill -0 "$service_pid" 2>/dev/null || { cat "$data/service.log" >&2; exit 1; }
    sleep 0.1
done
grep -q '^ready:' "$service_out" || { echo "the storage service did not start" >&2; exit 1; }

echo
grep '^demo account:' "$service_out"
echo "The service's log: $data/service.log"
echo
"${run_client[@]}"
