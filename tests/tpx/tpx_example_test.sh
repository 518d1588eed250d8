#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds examples/tpx_example.c
# against the installed tpx.h and libtpx (as C, and as C++ to check the header),
# runs it, and checks that libtpx and the runtally executable export tpx_*.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
[ -f "$prefix/include/tpx.h" ] || fail "tpx.h not installed"
lib=$(find "$prefix" -name libtpx.so | head -n1)
[ -n "$lib" ] || fail "libtpx.so not installed"
libdir=$(dirname "$lib")

for f in "$lib" "$prefix/bin/runtally"; do
  exports=$(nm -D --defined-only "$f")
  for sym in tpx_popen tpx_pgets tpx_pclose; do
    grep -qE " T $sym\$" <<<"$exports" || fail "$f does not export $sym"
  done
done

# A library built with the sanitizers needs them in the program too.
extra=()
if readelf -d "$lib" | grep -q 'libasan'; then extra=(-fsanitize=address,undefined); fi

cc -std=c99 -Wall -Wextra -Werror "${extra[@]}" -I"$prefix/include" \
  "$src/examples/tpx_example.c" -L"$libdir" -ltpx -o "$work/tpx_example_c"
c++ -x c++ -std=c++17 -Wall -Wextra -Werror "${extra[@]}" -I"$prefix/include" \
  "$src/examples/tpx_example.c" -L"$libdir" -ltpx -o "$work/tpx_example_cxx"

for ex in "$work/tpx_example_c" "$work/tpx_example_cxx"; do
  out=$(LD_LIBRARY_PATH=$libdir "$ex" 'echo one; echo two' 5)
  [ "$out" = $'one\ntwo' ] || fail "$ex printed: $out"
  ldd_out=$(LD_LIBRARY_PATH=$libdir ldd "$ex")
  grep -q "$libdir/libtpx.so" <<<"$ldd_out" || fail "$ex does not use the installed library"
done

# The time limit ends a command that would run for a minute.
start=$SECONDS
LD_LIBRARY_PATH=$libdir "$work/tpx_example_c" 'echo started; exec sleep 60' 1 >"$work/out"
[ $((SECONDS - start)) -lt 30 ] || fail "time limit not applied"
[ "$(cat "$work/out")" = started ] || fail "limited run printed: $(cat "$work/out")"
echo "tpx example ok"
