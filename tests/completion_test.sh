#!/usr/bin/env bash
# Each program's bash completion offers, after "-", exactly the options its
# --help lists, and "--"; and fsjson-lines completes a value given as
# --opt=VALUE as one given as the next word.
# Usage: completion_test.sh COMPLETION_DIR FSJSON_RESTORE FSJSON_LINES
set -euo pipefail
dir=$1
shift
status=0
for binary in "$@"; do
  program=$(basename "$binary")
  # shellcheck disable=SC1090
  source "$dir/$program"
  function=$(complete -p "$program" | sed 's/.*-F \([^ ]*\) .*/\1/')
  COMP_WORDS=("$program" -)
  COMP_CWORD=1
  "$function"
  offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  listed=$({ "$binary" --help | grep -o '^  --[a-z-]*'; echo --; } | tr -d ' ' | sort)
  if [[ $offered != "$listed" ]]; then
    echo "$program: completion offers $(echo $offered), --help lists $(echo $listed)"
    status=1
  fi
done
# A value given as --opt=VALUE, which bash splits at the "=", completes as
# one given as the next word.
# shellcheck disable=SC1091
source "$dir/fsjson-lines"
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
touch "$here/file"
for words in "--tree $here/f" "--tree = $here/f"; do
  read -ra COMP_WORDS <<<"fsjson-lines $words"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _fsjson_lines
  if [[ ${COMPREPLY[*]} != "$here/file" ]]; then
    echo "fsjson-lines $words: completion offers ${COMPREPLY[*]}, not $here/file"
    status=1
  fi
done
exit $status
