#!/usr/bin/env bash
# Runs the README's walk-through as a person would paste it, with the built binary.
set -euo pipefail
top=$1
bindir=$2
script=$(awk '/^## Five minutes with runtally/{s=1} s&&/^```sh$/{b=1;next} b&&/^```$/{exit} b' \
  "$top/README.md")
[ -n "$script" ] || { echo "no walk-through found in README.md"; exit 1; }

out=$(cd "$top" && PATH="$bindir:$PATH" bash -euo pipefail -c "$script" 2>&1) || {
  echo "$out"; echo "walk-through failed"; exit 1; }
records=$(grep -c '<UseRecord guid="MYTOOL-1"' <<<"$out" || true)
[ "$records" -eq 2 ] || { echo "$out"; echo "expected 2 records, saw $records"; exit 1; }
grep -q 'User="' <<<"$out"
echo "walk-through ok"
