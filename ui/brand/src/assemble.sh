#!/usr/bin/env bash
# Puts the launch-ceremony page together: the template with its two fonts and its soundtrack as Base64 data.
#   assemble.sh TEMPLATE ANTON.woff2 GEIST.ttf SOUNDTRACK.mp3 OUT.html
set -euo pipefail
template=$1 anton=$2 geist=$3 soundtrack=$4 out=$5
tmp="$out.tmp"
while IFS= read -r line || [[ -n $line ]]; do
  for pair in "@ANTON@=$anton" "@GEIST@=$geist" "@SOUNDTRACK@=$soundtrack"; do
    mark=${pair%%=*}
    if [[ $line == *"$mark"* ]]; then
      printf '%s' "${line%%"$mark"*}"
      base64 -w0 "${pair#*=}"
      line=${line#*"$mark"}
    fi
  done
  printf '%s\n' "$line"
done < "$template" > "$tmp"
mv "$tmp" "$out"
