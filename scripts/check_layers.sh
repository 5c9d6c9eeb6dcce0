#!/usr/bin/env bash
# Checks that includes under src/ only go down the layers (README, Layout):
#   core < net < account, storage < mainwindow < app, cli
# A file may include its own layer and any lower one; account and storage, and app and cli, stand
# side by side and include neither each other. Prints every include that goes up or sideways and exits 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=([core]=0 [net]=1 [account]=2 [storage]=2 [mainwindow]=3 [app]=4 [cli]=4)

status=0
while IFS= read -r file; do
    layer=${file#src/}
    layer=${layer%%/*}
    [[ -n ${rank[$layer]+set} ]] || { echo "$file: in no known layer"; status=1; continue; }
    while IFS=: read -r number text; do
        target=$(sed 's@^[^"]*"\([^/"]*\)/.*@\1@' <<<"$text")
        [[ $layer == "$target" ]] && continue
        [[ -n ${rank[$target]+set} ]] || continue  # not a directory of src/
        if ((rank[$target] >= rank[$layer])); then
            echo "$file:$number: $layer includes $target"
            status=1
        fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$file" || true)
done < <(git ls-files 'src/*.h' 'src/*.cpp' 'src/*.h.in')
exit $status
