#!/usr/bin/env bash
# Checks that includes only go down the layers (README, Layout). The client's, under src/:
#   core < net < account, storage < transfer < mainwindow < app, cli
# and the local storage service's, under service/ (its own folder is the top):
#   base < store < http < accounts, nodes < the top
# A file may include its own layer and any lower one; layers of one rank stand side by side and
# include neither each other. Prints every include that goes up or sideways and exits 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A client_rank=([core]=0 [net]=1 [account]=2 [storage]=2 [transfer]=3 [mainwindow]=4 [app]=5
                        [cli]=5)
declare -A service_rank=([base]=0 [store]=1 [http]=2 [accounts]=3 [nodes]=3 [top]=4)

status=0
check() {  # root folder (src or service), name of the rank table
    local root=$1
    local -n rank=$2
    local file layer target number text
    while IFS= read -r file; do
        layer=${file#"$root"/}
        if [[ $root == service ]]; then
            # A file of the service's own folder is its top layer.
            [[ $layer == */* ]] && layer=${layer%%/*} || layer=top
            # Includes there name the layer after "service/", or the top layer's file itself.
            include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"service/'
            strip='s@^[^"]*"service/\([^"]*\)".*@\1@'
        else
            layer=${layer%%/*}
            include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/'
            strip='s@^[^"]*"\([^"]*\)".*@\1@'
        fi
        [[ -n ${rank[$layer]+set} ]] || { echo "$file: in no known layer"; status=1; continue; }
        while IFS=: read -r number text; do
            target=$(sed "$strip" <<<"$text")
            [[ $target == */* ]] && target=${target%%/*} || target=top
            [[ $root == src && $target == top ]] && continue
            [[ $layer == "$target" ]] && continue
            [[ -n ${rank[$target]+set} ]] || continue  # not a layer's folder
            if ((rank[$target] >= rank[$layer])); then
                echo "$file:$number: $layer includes $target"
                status=1
            fi
        done < <(grep -n -E "$include_pattern" "$file" || true)
    done < <(git ls-files "$root/*.h" "$root/*.cpp" "$root/*.h.in")
}
check src client_rank
check service service_rank
exit $status
