#!/usr/bin/env bash
# Checks that every folder of the program includes only from itself and the folders below it:
# base < cipher < config < net < session < request < page < audit < relay < app.
set -u
cd "$(dirname "$0")/../../proxy"
layers=(base cipher config net session request page audit relay app)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo 99; }
bad=0
for dir in "${layers[@]}"; do
  own=$(rank "$dir")
  while IFS=: read -r file _ line; do
    target=${line#*\"}; target=${target%%/*}
    if [ "$(rank "$target")" -gt "$own" ]; then
      echo "$file includes from a higher layer: $line"; bad=1
    fi
  done < <(grep -n '#include "' "$dir"/* 2>/dev/null)
done
for dir in *; do
  [ -d "$dir" ] || continue
  [ "$(rank "$dir")" = 99 ] && { echo "folder $dir is not a known layer"; bad=1; }
done
[ $bad = 0 ] && echo "layering: every include points to the same layer or one below"
exit $bad
