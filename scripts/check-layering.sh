#!/usr/bin/env bash
# Fails when a system file includes across the layering of the system's folders:
#
#   include <- common <- comm <- cpu, es, onesided <- api
#
# A folder includes its own files, the folders below it and the platform contracts
# (platform/<lib>/include); never a folder above it or beside it, never a platform
# library's src/ or testing/ files.  include/ holds the records shared with the platform
# libraries: its headers include nothing but include/.  comm/ may include the embedding-service
# headers listed in ES_LEAF, which in turn include nothing above common/ but each other.
# Usage: scripts/check-layering.sh [repository root]
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

ES_LEAF="alg_base.h es_utils.h lockless_ring_memory_allocate.h op_executor.h op_task.h spin_mutex.h"

# The system folders each folder may include besides itself.
declare -A below=(
  [include]=""
  [common]="include"
  [comm]="include common"
  [cpu]="include common comm"
  [es]="include common comm"
  [onesided]="include common comm"
  [api]="include common comm cpu es onesided"
)
# The folder that an include's first path element names ("pelk/" is include/).
declare -A folder_of=(
  [pelk]=include [common]=common [comm]=comm [cpu]=cpu [es]=es [onesided]=onesided [api]=api
)

failures=0
fail() {
  echo "layering: $1" >&2
  failures=$((failures + 1))
}

# True when $2 is among the words of $1.
has_word() {
  local w
  for w in $1; do
    [[ "$w" == "$2" ]] && return 0
  done
  return 1
}

# Where a non-system include resolves among the platform libraries: "contract", "inner"
# (a src/ or testing/ file) or "" when no platform library has it (a system header).
# Sets $kind; answers are remembered per path.
declare -A kind_of=()
platform_kind() {
  local path=$1 lib
  if [[ -z "${kind_of[$path]+set}" ]]; then
    kind_of[$path]=""
    for lib in platform/*/; do
      if [[ -e "${lib}include/$path" ]]; then
        kind_of[$path]=contract
        break
      elif [[ -e "${lib}src/$path" || -e "${lib}testing/$path" ]]; then
        kind_of[$path]=inner
      fi
    done
  fi
  kind=${kind_of[$path]}
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]'

for dir in "${!below[@]}"; do
  [[ -d "$dir" ]] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    [[ "${rest#*:}" =~ $include_re ]] || continue
    path=${BASH_REMATCH[1]}
    where="$file:$line: #include \"$path\""
    if [[ "$path" == platform/* || "$path" == */src/* || "$path" == */testing/* ||
          "$path" == src/* || "$path" == testing/* ]]; then
      fail "$where reaches into a platform library's private files"
      continue
    fi
    first=${path%%/*}
    target=${folder_of[$first]:-}
    if [[ -z "$target" || "$path" != */* ]]; then
      platform_kind "$path"
      case "$kind" in
        inner) fail "$where is a platform library's private or test-only file" ;;
        contract)
          [[ "$dir" == include && "$file" == *.h ]] &&
            fail "$where: include/ holds shared records and includes no platform contract" ;;
      esac
      continue
    fi
    [[ "$target" == "$dir" ]] && continue
    has_word "${below[$dir]}" "$target" && continue
    if [[ "$dir" == comm && "$target" == es ]] && has_word "$ES_LEAF" "${path#es/}"; then
      continue
    fi
    fail "$where: $dir/ may not include $target/"
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$dir" \
             --include='*.h' --include='*.cc' --include='*.inc' || true)
done

# The leaf headers comm/ sees stay leaves.
for h in $ES_LEAF; do
  [[ -e "es/$h" ]] || { fail "es/$h is listed as a leaf header and does not exist"; continue; }
  while IFS= read -r hit; do
    [[ "${hit#*:}" =~ $include_re ]] || continue
    path=${BASH_REMATCH[1]}
    first=${path%%/*}
    [[ "$first" == es ]] && has_word "$ES_LEAF" "${path#es/}" && continue
    case "${folder_of[$first]:-}" in
      comm | cpu | es | onesided | api)
        fail "es/$h:${hit%%:*}: #include \"$path\": a leaf header comm/ includes stays below comm/" ;;
    esac
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "es/$h" || true)
done

if ((failures > 0)); then
  echo "layering: $failures include(s) break the layering" >&2
  exit 1
fi
echo "layering: ok"
