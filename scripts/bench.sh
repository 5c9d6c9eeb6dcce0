#!/usr/bin/env bash
# Builds the benchmark drivers and the local storage service (Release, in build/bench), starts the
# service on loopback in its benchmark mode (bodies hashed and dropped), runs every benchmark and
# prints one table of figures against their goals. Nothing here fails on a figure: it reports.
#   scripts/bench.sh [ROUNDS]   upload rounds per contender, at least 3 (default 3)
# Environment: BENCH_ACCOUNT_PORT, BENCH_NODE_PORT (default 25443, 25444), BENCH_JOBS (default 2),
# BENCH_SERVICE (a service executable to run instead of the one built here), BENCH_TREE_PROCESSES
# (default 5), BENCH_WAN_SERVICE_PORT (default 25445: the node listener's port behind the link).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build/bench
rounds=${1:-3}
[ "$rounds" -ge 3 ] || { echo "at least 3 rounds" >&2; exit 2; }
account_port=${BENCH_ACCOUNT_PORT:-25443}
node_port=${BENCH_NODE_PORT:-25444}
node=127.0.0.2 # node 1 of the service
mail=bench@wendrake.local
ca=$dir/pki/ca.pem

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DWENDRAKE_BENCH=ON \
    -DACCOUNT_BASE_URL="https://localhost:$account_port" -DNODE_PORT="$node_port" \
    -DCA_BUNDLE="$ca" >/dev/null
cmake --build "$dir" -j"${BENCH_JOBS:-2}" --target wendrake-storage-service wendrake_bench_tree \
    wendrake_bench_login wendrake_bench_upload wendrake_bench_listing wendrake_bench_link \
    wendrake_bench_expand wendrake-cli >/dev/null
service_bin=${BENCH_SERVICE:-$dir/service/wendrake-storage-service}
bench_bin=$dir/bench
cli_bin=$dir/src/cli/wendrake-cli
[ -x /usr/bin/time ] || { echo "the cli rows measure memory with GNU time: apt-get install time" >&2; exit 1; }

# --- the service: its own certificates, a fresh data folder, one account, one node -------------
tests/support/make_test_pki.sh "$dir/pki"
rm -rf "$dir/service-data" "$dir/work"
mkdir -p "$dir/work" "$dir/data"
password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
echo "$password" | "$service_bin" --data "$dir/service-data" --add-account "$mail" >/dev/null
service_pid='' relay_pid=''
stop_process() { # pid, or nothing
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
trap 'stop_process "$relay_pid"; stop_process "$service_pid"' EXIT
wait_ready() { # output log pid name: waits for the process's "ready:" line
    for _ in $(seq 300); do
        grep -q '^ready:' "$1" && return 0
        kill -0 "$3" 2>/dev/null || { cat "$2" >&2; exit 1; }
        sleep 0.1
    done
    echo "$4 did not get ready" >&2
    exit 1
}
start_service() { # node_port
    "$service_bin" --data "$dir/service-data" --nodes 1 --discard-bodies \
        --account-port "$account_port" --node-port "$1" \
        --cert "$dir/pki/server.pem" --key "$dir/pki/server.key" \
        >"$dir/service.out" 2>>"$dir/service.log" &
    service_pid=$!
    wait_ready "$dir/service.out" "$dir/service.log" "$service_pid" "the service"
}
: >"$dir/service.log"
start_service "$node_port"

# result KEY < driver output: the value of "result KEY VALUE"
result() { awk -v key="$1" '$1 == "result" && $2 == key { print $3 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
met() { awk "BEGIN { print ($1) ? \"met\" : \"NOT met\" }"; }

# --- the files: made once, kept between runs, read into the page cache before timing -----------
make_file() { # path MiB
    if [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ne $(($2 * 1048576)) ]; then
        head -c $(($2 * 1048576)) /dev/urandom >"$1.tmp" && mv "$1.tmp" "$1"
        rm -rf "$dir/data/slices"
    fi
}
big=$dir/data/upload-1g.bin
small=$dir/data/upload-100m.bin
make_file "$big" 1024
make_file "$small" 100
wan_file=$dir/data/upload-512m.bin
make_file "$wan_file" 512
if [ "$(ls "$dir/data/slices" 2>/dev/null | wc -l)" -ne 256 ]; then
    rm -rf "$dir/data/slices" && mkdir -p "$dir/data/slices"
    split -b 4M -d -a 3 "$big" "$dir/data/slices/part-"
fi
cat "$big" "$small" "$wan_file" "$dir"/data/slices/* >/dev/null

token=$(echo "$password" | "$bench_bin/wendrake_bench_login" "$mail" --token 2>/dev/null)
curl_common() {
    printf 'cacert = "%s"\nheader = "Authorization: Bearer %s"\nheader = "Expect:"\n' "$ca" "$token"
    printf 'output = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nsilent\nshow-error\n'
}

# The client's upload path; prints "SECONDS PEAK_KIB" (the staging files go to work/).
run_client() { # file
    local out
    out=$(cd "$dir/work" && echo "$password" |
        "$bench_bin/wendrake_bench_upload" "$mail" "$1" 2>&1 >/dev/null) ||
        { echo "$out" >&2; exit 1; }
    echo "$(result upload_seconds <<<"$out") $(result peak_kib <<<"$out")"
}
# The same upload through the driver's phase mode, the job's chunk loop step by step; prints the
# seconds of the whole job and of each phase summed over the chunks: source read at the chunk's
# turn, staging write, staging read, exchange, staging removal, dialog and event loop, and the
# source read ahead while a reply is awaited (a part of the exchange's time).
phase_keys=(source_read staging_write staging_read exchange staging_removal dialog read_ahead)
run_phases() { # file
    local out key line
    out=$(cd "$dir/work" && echo "$password" |
        "$bench_bin/wendrake_bench_upload" "$mail" "$1" --phases 2>&1 >/dev/null) ||
        { echo "$out" >&2; exit 1; }
    line=$(result upload_seconds <<<"$out")
    for key in "${phase_keys[@]}"; do
        line+=" $(calc "$(result "${key}_ms" <<<"$out") / 1000" 3)"
    done
    echo "$line"
}
# Runs curl with the config on standard input; prints its wall time in seconds once every
# request was answered with 200.
timed_curl() { # requests
    local start codes
    start=$EPOCHREALTIME
    codes=$(curl -K - | sort | uniq -c)
    [ "$codes" = "$(printf '%7d 200' "$1")" ] || { echo "curl answers: $codes" >&2; exit 1; }
    calc "$EPOCHREALTIME - $start" 3
}
# (A) the whole file in one PUT. The service's body limit applies to a declared length only, so
# the body goes chunked.
run_whole() {
    { curl_common; printf 'header = "Transfer-Encoding: chunked"\n'
      printf 'upload-file = "%s"\nurl = "https://%s:%s/raw/bench-whole"\n' "$big" "$node" "$node_port"
    } | timed_curl 1
}
# (B) the 256 parts of 4 MiB, one PUT each, on one connection.
run_parts() {
    local first=1 slice
    for slice in "$dir"/data/slices/part-*; do
        [ $first = 1 ] || echo next
        first=0
        curl_common
        printf 'upload-file = "%s"\nurl = "https://%s:%s/raw/bench-%s"\n' \
            "$slice" "$node" "$node_port" "${slice##*-}"
    done | timed_curl 256
}

# wendrake-cli, logged in once, uploads the 1 GiB file with N parts in flight; prints "SECONDS
# PEAK_KIB". Its session and journals stay in the build folder.
export XDG_RUNTIME_DIR=$dir/cli-runtime XDG_STATE_HOME=$dir/cli-state
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
echo "$password" | "$cli_bin" login --password-stdin "$mail" >/dev/null
run_cli() { # jobs
    local start
    start=$EPOCHREALTIME
    /usr/bin/time -o "$dir/cli.time" -f %M \
        "$cli_bin" upload --jobs "$1" --as "bench-cli-$1" "$node" "$big" >/dev/null ||
        { echo "wendrake-cli upload --jobs $1 failed" >&2; exit 1; }
    echo "$(calc "$EPOCHREALTIME - $start" 3) $(tail -1 "$dir/cli.time")"
}

# (B') the same 256 parts as the client sends them, multipart/form-data to /mp/ after a create:
# the command line's measure (the same requests), and it tells the window's share of a gap from
# the service's multipart parsing.
run_form_parts() {
    local create id first=1 slice n
    create=$({ printf 'cacert = "%s"\nheader = "Authorization: Bearer %s"\n' "$ca" "$token"
        printf 'data-binary = ""\nsilent\nshow-error\n'
        printf 'url = "https://%s:%s/mp/bench-form?file=bench-form&content_type=NoneType&upload_id"\n' \
            "$node" "$node_port"
    } | curl -K -)
    id=$(grep -o '[0-9a-f]\{32\}' <<<"$create") || { echo "create: $create" >&2; exit 1; }
    for slice in "$dir"/data/slices/part-*; do
        [ $first = 1 ] || echo next
        first=0
        n=$((10#${slice##*-} + 1))
        curl_common
        printf 'request = "PUT"\nform = "=@%s;filename=c_%sbench-form;type=application/octet-stream"\n' \
            "$slice" "$n"
        printf 'url = "https://%s:%s/mp/bench-form?upload_id=%s&part_number=%s"\n' \
            "$node" "$node_port" "$id" "$n"
    done | timed_curl 256
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "upload rounds (seconds for 1 GiB): client, (A) one PUT, (B) 256 PUTs, (B') 256 form PUTs," \
    "wendrake-cli --jobs 1, --jobs 4" >&2
client_times=() whole_times=() parts_times=() form_times=() big_peaks=() phase_runs=()
cli1_times=() cli4_times=() cli1_peaks=() cli4_peaks=()
for round in $(seq "$rounds"); do
    client=$(run_client "$big")
    whole=$(run_whole)
    parts=$(run_parts)
    form=$(run_form_parts)
    cli1=$(run_cli 1)
    cli4=$(run_cli 4)
    phase_runs+=("$(run_phases "$big")")
    client_times+=("${client% *}") big_peaks+=("${client#* }") whole_times+=("$whole")
    parts_times+=("$parts") form_times+=("$form")
    cli1_times+=("${cli1% *}") cli1_peaks+=("${cli1#* }")
    cli4_times+=("${cli4% *}") cli4_peaks+=("${cli4#* }")
    echo "  round $round: ${client_times[-1]} $whole $parts $form ${cli1% *} ${cli4% *};" \
        "phases ${phase_runs[-1]}; load $(cut -d' ' -f1 /proc/loadavg)" >&2
done
client_s=$(printf '%s\n' "${client_times[@]}" | median)
whole_s=$(printf '%s\n' "${whole_times[@]}" | median)
parts_s=$(printf '%s\n' "${parts_times[@]}" | median)
form_s=$(printf '%s\n' "${form_times[@]}" | median)
client_mibs=$(calc "1024 / $client_s" 0)
whole_mibs=$(calc "1024 / $whole_s" 0)
parts_mibs=$(calc "1024 / $parts_s" 0)
form_mibs=$(calc "1024 / $form_s" 0)
vs_parts=$(calc "$parts_s / $client_s")
vs_whole=$(calc "$whole_s / $client_s")
vs_form=$(calc "$form_s / $client_s")
# phase N: the median over the rounds of the phase run's field N (1: the whole job).
phase() { printf '%s\n' "${phase_runs[@]}" | awk -v n="$1" '{ print $n }' | median; }
phases_s=$(phase 1)
# The staging files' cost, and the window's floor: (B') plus that cost, all else being the same
# requests on the same connection.
staging_s=$(calc "$(phase 3) + $(phase 4) + $(phase 6)" 3)
floor_s=$(calc "$form_s + $staging_s" 3)
vs_floor=$(calc "$floor_s / $client_s")
cli1_s=$(printf '%s\n' "${cli1_times[@]}" | median)
cli4_s=$(printf '%s\n' "${cli4_times[@]}" | median)
cli1_vs_form=$(calc "$form_s / $cli1_s")
cli4_vs_form=$(calc "$form_s / $cli4_s")

echo "memory: the 100 MiB upload and the idle client" >&2
client=$(run_client "$small")
small_peak=${client#* }
big_peak=$(printf '%s\n' "${big_peaks[@]}" | sort -g | tail -1)
idle_out=$(cd "$dir/work" && echo "$password" |
    "$bench_bin/wendrake_bench_upload" "$mail" 2>&1 >/dev/null)
idle_peak=$(result peak_kib <<<"$idle_out")
# The idle command line: logged in, the node list and the node's listing, no upload.
/usr/bin/time -o "$dir/cli.time" -f %M "$cli_bin" ls "$node" >/dev/null
cli_idle_peak=$(tail -1 "$dir/cli.time")
cli1_peak=$(printf '%s\n' "${cli1_peaks[@]}" | sort -g | tail -1)
cli4_peak=$(printf '%s\n' "${cli4_peaks[@]}" | sort -g | tail -1)
mib() { calc "($1) / 1024" 1; }

echo "tree rebuild" >&2
# One process's figures move by a third from one start to the next (where its memory lands), far
# more than between runs inside it: the tree rows take the median over several processes.
tree_processes=${BENCH_TREE_PROCESSES:-5}
tree_out=$(for _ in $(seq "$tree_processes"); do "$bench_bin/wendrake_bench_tree" 2>&1; done)
echo "listing" >&2
listing_out=$("$bench_bin/wendrake_bench_listing" 2>&1 >/dev/null)
echo "expand" >&2
expand_out=$("$bench_bin/wendrake_bench_expand" 2>&1 >/dev/null)
echo "login" >&2
login_out=$(echo "$password" | "$bench_bin/wendrake_bench_login" "$mail" 9 2>&1)
login_ms=$(result login_ms <<<"$login_out")
bcrypt_ms=$(result bcrypt_ms <<<"$login_out")

# --- a long link: the relay takes the node port that the client dials and forwards to the node
# listener, moved behind it; TLS stays between the client and the service. -----------------------
echo "wan: the link's self-tests and the uploads through it" >&2
wan_service_port=${BENCH_WAN_SERVICE_PORT:-25445}
# The link runs first in line for a processor (SCHED_FIFO) where that is allowed: the machine's
# load then slows the client and the service, as it would on a real machine, but not the link.
link_bin=("$bench_bin/wendrake_bench_link")
if chrt -f 1 true 2>/dev/null; then
    link_bin=(chrt -f 1 "${link_bin[@]}")
else
    echo "  the link runs at normal priority (chrt -f refused): its self-test may fail" >&2
fi
stop_process "$service_pid"
start_service "$wan_service_port"
# A restart signs everyone out.
echo "$password" | "$cli_bin" login --password-stdin "$mail" >/dev/null
ticks=$(getconf CLK_TCK)
cpu_seconds() { # pid: the processor time it has used so far (user and system), in seconds
    awk -v ticks="$ticks" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / ticks }' "/proc/$1/stat"
}
wait_seconds() { # pid: the time its threads have spent ready to run but waiting for a processor
    cat "/proc/$1"/task/*/schedstat | awk '{ sum += $2 } END { printf "%.2f", sum / 1e9 }'
}
# wan_upload window|JOBS: one upload of the 512 MiB file through the link, by the window's upload
# path or by wendrake-cli with JOBS parts in flight; prints "SECONDS CLIENT SERVICE LINK
# SERVICE_WAIT", the wall time, the processor seconds each process used meanwhile (the window's:
# its whole run) and the seconds the service's threads waited for a processor.
wan_upload() {
    local service_before link_before wait_before start seconds out
    service_before=$(cpu_seconds "$service_pid")
    link_before=$(cpu_seconds "$relay_pid")
    wait_before=$(wait_seconds "$service_pid")
    if [ "$1" = window ]; then
        out=$(cd "$dir/work" && echo "$password" | /usr/bin/time -o "$dir/wan.time" -f '%U %S' \
            "$bench_bin/wendrake_bench_upload" "$mail" "$wan_file" 2>&1 >/dev/null) ||
            { echo "$out" >&2; exit 1; }
        seconds=$(result upload_seconds <<<"$out")
    else
        start=$EPOCHREALTIME
        /usr/bin/time -o "$dir/wan.time" -f '%U %S' "$cli_bin" upload --jobs "$1" \
            --as "bench-wan-$1" "$node" "$wan_file" >/dev/null ||
            { echo "wendrake-cli upload --jobs $1 through the link failed" >&2; exit 1; }
        seconds=$(calc "$EPOCHREALTIME - $start" 3)
    fi
    echo "$seconds $(tail -1 "$dir/wan.time" | awk '{ printf "%.2f", $1 + $2 }')" \
        "$(calc "$(cpu_seconds "$service_pid") - $service_before")" \
        "$(calc "$(cpu_seconds "$relay_pid") - $link_before")" \
        "$(calc "$(wait_seconds "$service_pid") - $wait_before")"
}
wan_links=("80 1000" "40 200") # round trip in ms, rate in Mbit/s
declare -A wan_out
for link in "${wan_links[@]}"; do
    read -r rtt mbit <<<"$link"
    wan_out[$link,test]=$("${link_bin[@]}" --rtt-ms "$rtt" --rate-mbit "$mbit" --self-test 2>&1)
    test_out=${wan_out[$link,test]}
    wan_out[$link,passed]=$(met "$(result link_ping_ms <<<"$test_out") <= 1.05 * $rtt &&
        $(result link_ping_ms <<<"$test_out") >= 0.95 * $rtt &&
        $(result link_bulk_ms <<<"$test_out") <= 1.05 * $(result link_bulk_ideal_ms <<<"$test_out") &&
        $(result link_bulk_ms <<<"$test_out") >= 0.95 * $(result link_bulk_ideal_ms <<<"$test_out")")
    echo "  $rtt ms $mbit Mbit/s: self-test ${wan_out[$link,passed]}" >&2
    [ "${wan_out[$link,passed]}" = met ] || continue
    "${link_bin[@]}" --rtt-ms "$rtt" --rate-mbit "$mbit" "$node:$node_port" "$node:$wan_service_port" \
        >"$dir/link.out" 2>"$dir/link.log" &
    relay_pid=$!
    wait_ready "$dir/link.out" "$dir/link.log" "$relay_pid" "the link"
    for contender in window 1 4 8; do
        wan_out[$link,$contender]=$(wan_upload "$contender")
        echo "  $rtt ms $mbit Mbit/s $contender: ${wan_out[$link,$contender]}" >&2
    done
    stop_process "$relay_pid"
    relay_pid=''
done

row() { printf '%-34s %-62s %-26s %s\n' "$@"; }
echo
row "benchmark" "figures" "goal" "result"
row "upload 1 GiB vs (B) 256 PUTs" \
    "client $client_mibs MiB/s, (B) $parts_mibs MiB/s: $vs_parts" ">= 0.85 of (B)" \
    "$(met "$vs_parts >= 0.85")"
row "upload 1 GiB vs (A) one PUT" \
    "client $client_mibs MiB/s, (A) $whole_mibs MiB/s: $vs_whole" ">= 0.70 of (A)" \
    "$(met "$vs_whole >= 0.7")"
row "upload 1 GiB vs (B') form PUTs" \
    "client $client_mibs MiB/s, (B') $form_mibs MiB/s: $vs_form" "(none: attribution)" "-"
per_chunk() { calc "1000 * ($1) / 256" 2; } # seconds over the 256 chunks: ms a chunk
row "upload 1 GiB vs its floor" \
    "client $client_s s, floor $floor_s s ((B') $form_s s + staging files $staging_s s): $vs_floor" \
    ">= 0.97 of its floor" "$(met "$vs_floor >= 0.97")"
row "upload 1 GiB, ms a chunk" \
    "$(per_chunk "$phases_s") in all ((B') $(per_chunk "$form_s")): exchange $(per_chunk "$(phase 5)"), staging write $(per_chunk "$(phase 3)"), read $(per_chunk "$(phase 4)"), removal $(per_chunk "$(phase 6)"), dialog and event loop $(per_chunk "$(phase 7)"), file read $(per_chunk "$(phase 2)") at the chunk's turn and $(per_chunk "$(phase 8)") ahead (within the exchange), rest $(per_chunk "$phases_s - $(phase 2) - $(phase 3) - $(phase 4) - $(phase 5) - $(phase 6) - $(phase 7)")" \
    "(none: attribution)" "-"
row "peak memory 100 MiB vs 1 GiB" \
    "$(mib "$small_peak") MiB vs $(mib "$big_peak") MiB" "within 2 MiB" \
    "$(met "($big_peak - $small_peak) <= 2048 && ($small_peak - $big_peak) <= 2048")"
row "peak memory vs idle client" \
    "upload $(mib "$big_peak") MiB, idle $(mib "$idle_peak") MiB: +$(mib "$big_peak - $idle_peak") MiB" \
    "<= 16 MiB above idle" "$(met "($big_peak - $idle_peak) <= 16384")"
row "cli --jobs 1 vs (B') form PUTs" \
    "cli $(calc "1024 / $cli1_s" 0) MiB/s, (B') $form_mibs MiB/s: $cli1_vs_form" ">= 0.95 of (B')" \
    "$(met "$cli1_vs_form >= 0.95")"
row "cli --jobs 4 vs (B') form PUTs" \
    "cli $(calc "1024 / $cli4_s" 0) MiB/s, (B') $form_mibs MiB/s: $cli4_vs_form" ">= 1.4 of (B')" \
    "$(met "$cli4_vs_form >= 1.4")"
for jobs in 1 4; do
    peak_var=cli${jobs}_peak
    row "cli peak memory --jobs $jobs vs idle" \
        "upload $(mib "${!peak_var}") MiB, idle $(mib "$cli_idle_peak") MiB: +$(mib "${!peak_var} - $cli_idle_peak") MiB" \
        "<= $(((jobs + 2) * 4)) MiB above idle" \
        "$(met "(${!peak_var} - $cli_idle_peak) <= $(((jobs + 2) * 4096))")"
done
# tree_ratio SHAPE A B: the median over the processes of each one's A / B (keys without the
# tree_SHAPE_ prefix), so that both figures of a ratio come from the same process.
tree_ratio() {
    awk -v a="tree_$1_$2" -v b="tree_$1_$3" \
        '$1 != "result" { next }
         $2 == "tree_flat_10000_items" && started++ { print x / y }  # the next process begins
         $2 == a { x = $3 } $2 == b { y = $3 } END { print x / y }' <<<"$tree_out" | median
}
tree_ms() { result "tree_$1_$2" <<<"$tree_out" | median; }
for shape in flat nested; do
    scale=$(tree_ratio "$shape" 100000_rebuild_ms 10000_rebuild_ms)
    to_bare=$(tree_ratio "$shape" 100000_rebuild_ms 100000_bare_ms)
    bare_scale=$(tree_ratio "$shape" 100000_bare_ms 10000_bare_ms)
    row "tree $shape 100k vs 10k keys" \
        "$(calc "$(tree_ms "$shape" 100000_rebuild_ms)" 1) ms vs $(calc "$(tree_ms "$shape" 10000_rebuild_ms)" 1) ms: $(calc "$scale" 1)x" \
        "<= 12x" "$(met "$scale <= 12")"
    row "tree $shape bare 100k vs 10k" \
        "$(calc "$(tree_ms "$shape" 100000_bare_ms)" 1) ms vs $(calc "$(tree_ms "$shape" 10000_bare_ms)" 1) ms: $(calc "$bare_scale" 1)x" \
        "(none: attribution)" "-"
    row "tree $shape 100k vs bare creation" \
        "$(calc "$(tree_ms "$shape" 100000_rebuild_ms)" 1) ms vs $(calc "$(tree_ms "$shape" 100000_bare_ms)" 1) ms ($(calc "$(tree_ms "$shape" 100000_items)" 0) items): $(calc "$to_bare")x" \
        "<= 1.5x" "$(met "$to_bare <= 1.5")"
done
for keys in 100000 1000000; do
    listing() { result "listing_${keys}_$1" <<<"$listing_out"; }
    listing_mib=$(calc "$(listing body_bytes) / 1048576" 1)
    time_ratio=$(calc "$(listing ms) / $(listing tree_ms)")
    memory_ratio=$(calc "$(listing peak_added_kib) / $(listing tree_peak_added_kib)")
    row "listing $keys keys, time" \
        "reply to tree $(calc "$(listing ms)" 0) ms, tree alone $(calc "$(listing tree_ms)" 0) ms: ${time_ratio}x" \
        "<= 1.3x" "$(met "$time_ratio <= 1.3")"
    row "listing $keys keys, memory" \
        "peak +$(mib "$(listing peak_added_kib)") MiB, tree alone +$(mib "$(listing tree_peak_added_kib)") MiB: ${memory_ratio}x ($listing_mib MiB body)" \
        "<= 1.3x" "$(met "$memory_ratio <= 1.3")"
done
wide_ratio=$(calc "$(result listing_wide_ms <<<"$listing_out") / $(result listing_1000000_ms <<<"$listing_out")")
row "listing wide, one entry 1M members" \
    "reply to tree $(calc "$(result listing_wide_ms <<<"$listing_out")" 0) ms, 1M keys $(calc "$(result listing_1000000_ms <<<"$listing_out")" 0) ms: ${wide_ratio}x" \
    "<= 1.3x of 1M keys" "$(met "$wide_ratio <= 1.3")"
for keys in 100000 1000000; do
    expand_ms=$(result "expand_${keys}_ms" <<<"$expand_out")
    expand_build_ms=$(result "expand_${keys}_build_ms" <<<"$expand_out")
    expand_ratio=$(calc "$expand_ms / $expand_build_ms")
    row "expand * $keys keys id/file" \
        "* $(calc "$expand_ms" 0) ms, building the tree $(calc "$expand_build_ms" 0) ms: ${expand_ratio}x" \
        "<= 1.5x" "$(met "$expand_ratio <= 1.5")"
done
row "login vs bcrypt alone" \
    "post_login $(calc "$login_ms" 1) ms, bcrypt $(calc "$bcrypt_ms" 1) ms: $(calc "$login_ms / $bcrypt_ms")x" \
    "<= 1.1x" "$(met "$login_ms <= 1.1 * $bcrypt_ms")"
# The service checks a login by hashing the stored password with the client's salt: one more
# bcrypt of the same cost inside every exchange.
row "login beyond its two hashes" \
    "post_login minus two bcrypt hashes: $(calc "$login_ms - 2 * $bcrypt_ms" 1) ms" \
    "(none: attribution)" "-"
# The window sends one part at a time: each costs its time on the link and a round trip for its
# reply, and the create and the completion a round trip each.
wan_mib=512
wan_processors() { # link contender: where the processor time went during that upload
    local seconds client service relay service_wait
    read -r seconds client service relay service_wait <<<"${wan_out[$1,$2]}"
    echo "processor s: client $client, service $service (waited $service_wait for one), link $relay"
}
wan_parts=$((wan_mib / 4))
declare -A wan_cli_goals=(["80 1000,8"]=0.75 ["40 200,4"]=0.85)
for link in "${wan_links[@]}"; do
    read -r rtt mbit <<<"$link"
    name="$rtt ms $(if [ $((mbit % 1000)) = 0 ]; then echo "$((mbit / 1000)) Gbit/s"; else echo "$mbit Mbit/s"; fi)"
    test_out=${wan_out[$link,test]}
    row "wan $name self-test" \
        "ping $(calc "$(result link_ping_ms <<<"$test_out")" 1) ms (round trip $rtt ms), $(calc "$(result link_bulk_bytes <<<"$test_out") / 1e6" 0) MB in $(calc "$(result link_bulk_ms <<<"$test_out")" 0) ms (ideal $(calc "$(result link_bulk_ideal_ms <<<"$test_out")" 0) ms)" \
        "each within 5 %" "${wan_out[$link,passed]}"
    if [ "${wan_out[$link,passed]}" != met ]; then
        row "wan $name uploads" "not measured: the link failed its self-test" "-" "-"
        continue
    fi
    link_mibs=$(calc "$mbit * 1e6 / 8 / 1048576" 1)
    read -r seconds _ <<<"${wan_out[$link,window]}"
    ideal=$(calc "$wan_parts * (4 * 1048576 * 8 / ($mbit * 1e6) + $rtt / 1000) + 2 * $rtt / 1000" 3)
    ratio=$(calc "$ideal / $seconds")
    row "wan $name window" \
        "$(calc "$seconds") s, ideal $ideal s: $ratio; $(wan_processors "$link" window)" ">= 0.90 of its ideal" \
        "$(met "$ratio >= 0.9")"
    for jobs in 1 4 8; do
        read -r seconds _ <<<"${wan_out[$link,$jobs]}"
        ratio=$(calc "$wan_mib / $seconds / $link_mibs")
        goal="(none: attribution)" result_text="-"
        if [ -n "${wan_cli_goals[$link,$jobs]:-}" ]; then
            goal=">= ${wan_cli_goals[$link,$jobs]} of the link"
            result_text=$(met "$ratio >= ${wan_cli_goals[$link,$jobs]}")
        fi
        row "wan $name cli --jobs $jobs" \
            "$(calc "$wan_mib / $seconds" 1) MiB/s, link $link_mibs MiB/s: $ratio; $(wan_processors "$link" "$jobs")" \
            "$goal" "$result_text"
    done
done
echo
echo "upload: medians of $rounds alternating rounds; seconds client ${client_times[*]}," \
    "(A) ${whole_times[*]}, (B) ${parts_times[*]}, (B') ${form_times[*]}," \
    "phases $(printf '%s\n' "${phase_runs[@]}" | awk '{ printf "%s%s", sep, $1; sep = " " }')," \
    "cli --jobs 1 ${cli1_times[*]}, --jobs 4 ${cli4_times[*]}"
echo "tree: processor time, each process's median run; ratios within a process, then the median" \
    "over $tree_processes processes;" \
    "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
