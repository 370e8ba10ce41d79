#!/bin/sh
# Sizes of the stripped programs (ARM and x86-64) beside the packaged web
# server executables of Debian's armhf and amd64 archives, and webkvd's idle
# resident memory under qemu's user-mode emulation. Runs nothing it
# downloads: the peers' packages are only unpacked and measured.
#
#   bench/arm_figures.sh [ARM_BUILD_DIR [X86_BUILD_DIR]]   # defaults build-arm, build
#   bench/arm_figures.sh --sizes [ARM_BUILD_DIR [X86_BUILD_DIR]]   # the size table only
#
# Needs the ARM build of scripts/test-arm and a native build.  The size
# table is written into bench/README.md (between its "sizes" markers) as
# well as printed, so the figures there are always those of a build.
set -e
cd "$(dirname "$0")/.."
sizes_only=no
if [ "$1" = "--sizes" ]; then sizes_only=yes; shift; fi
ARM_BUILD=${1:-build-arm}
X86_BUILD=${2:-build}
QEMU=/usr/bin/qemu-arm-static
# Seconds webkvd idles before its memory is read.
SETTLE_S=2
PEERS="nginx lighttpd"
PROGRAMS="rook/rook larkd/larkd webkvd/webkvd"
README=bench/README.md
# How each program is linked, for the table.
label() {
  case "$1" in
    rook) echo "rook (static)" ;;
    webkvd) echo "webkvd (C++ runtime linked in, TLS library opened for -s)" ;;
    *) echo "$1" ;;
  esac
}

fail() { echo "bench/arm_figures.sh: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/armfig.XXXXXX)
pid=""
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

stripped_size() {  # strip-program file
  "$1" -o "$work/stripped" "$2" || fail "cannot strip $2"
  stat -c %s "$work/stripped"
}

# Digits in groups of three, as the README writes them.
grouped() { echo "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\| \)/\1 \2\3/' -e 'ta'; }

table=$work/sizes
{
  echo "| program | ARM (armhf) bytes | x86-64 bytes |"
  echo "|---|---:|---:|"
  for p in $PROGRAMS; do
    [ -f "$ARM_BUILD/$p" ] || fail "$ARM_BUILD/$p missing (run scripts/test-arm)"
    [ -f "$X86_BUILD/$p" ] || fail "$X86_BUILD/$p missing (build natively first)"
    echo "| $(label "${p#*/}") | $(grouped "$(stripped_size arm-linux-gnueabihf-strip "$ARM_BUILD/$p")") | $(grouped "$(stripped_size strip "$X86_BUILD/$p")") |"
  done
} > "$table"
cat "$table"
# The README's table is replaced by this one.
awk -v table="$table" '
  /^<!-- sizes:begin -->$/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /^<!-- sizes:end -->$/ { skip = 0 }
  !skip { print }' "$README" > "$work/readme" || fail "cannot rewrite $README"
grep -q '^<!-- sizes:begin -->$' "$work/readme" || fail "$README has no sizes markers"
cp "$work/readme" "$README"
[ "$sizes_only" = no ] || exit 0

(cd "$work" && apt-get download $(for p in $PEERS; do echo "$p:armhf $p:amd64"; done) >/dev/null 2>&1) \
  || fail "apt-get download of $PEERS failed"
echo
echo "| peer program | ARM (armhf) bytes | x86-64 bytes |"
echo "|---|---:|---:|"
for p in $PEERS; do
  for arch in armhf amd64; do
    mkdir -p "$work/$p-$arch"
    dpkg-deb -x "$work/${p}_"*"_$arch.deb" "$work/$p-$arch"
  done
  echo "| $p (Debian 12, packaged) | $(stat -c %s "$work/$p-armhf/usr/sbin/$p") | $(stat -c %s "$work/$p-amd64/usr/sbin/$p") |"
  if [ -d "$work/$p-armhf/usr/lib/$p" ]; then
    echo "| $p modules (usr/lib/$p/*.so) | $(cat "$work/$p-armhf/usr/lib/$p/"*.so | wc -c) | $(cat "$work/$p-amd64/usr/lib/$p/"*.so | wc -c) |"
  fi
done

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$QEMU" -L / "$ARM_BUILD/webkvd/webkvd" -p "127.0.0.1:$port" -w examples/webroot/ > "$work/out" 2>&1 &
pid=$!
sleep "$SETTLE_S"
grep -q "Http on addr" "$work/out" || fail "webkvd under qemu did not start: $(cat "$work/out")"
curl -s -o /dev/null "http://127.0.0.1:$port/index.html" || fail "webkvd under qemu did not serve"
sleep "$SETTLE_S"
arm_rss=$(rss_kib "$pid")
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
"$X86_BUILD/webkvd/webkvd" -p "127.0.0.1:$port" -w examples/webroot/ > "$work/out" 2>&1 &
pid=$!
sleep "$SETTLE_S"
curl -s -o /dev/null "http://127.0.0.1:$port/index.html" || fail "native webkvd did not serve"
sleep "$SETTLE_S"
x86_rss=$(rss_kib "$pid")
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
# The emulator's own share: an ARM program that only waits.
printf '#include <unistd.h>\nint main(void){ pause(); return 0; }\n' > "$work/idle.c"
arm-linux-gnueabihf-gcc -O2 -o "$work/idle" "$work/idle.c" || fail "cannot build the idle ARM program"
"$QEMU" -L / "$work/idle" &
pid=$!
sleep "$SETTLE_S"
idle_rss=$(rss_kib "$pid")
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
echo
echo "| process, idle after one request | VmRSS KiB |"
echo "|---|---:|"
echo "| webkvd ARM under qemu-arm-static | $arm_rss |"
echo "| an ARM program that only waits, under qemu-arm-static (the emulator's share) | $idle_rss |"
echo "| webkvd x86-64, native | $x86_rss |"
