#!/usr/bin/env bash
# Resident memory of the real zelvor-desktop over 200 passes of its main loop against devcloud.
#
# devcloud serves its one followed agent on a paper connection and sends a signal every
# DEVCLOUD_SIGNAL_EVERY (250ms), so the passes open and close paper positions all along;
# zelvor-desktop polls every ZELVOR_POLL_INTERVAL (50ms) in a throw-away state folder. The
# program's resident set is sampled from /proc while it runs; at the end the script prints the
# peak (VmHWM, which includes start-up: the vault key's scrypt derivation alone needs a 32 MiB
# work area for a moment), the highest resident set seen after the first 20 passes, the
# resident set after those 20 passes and the final one, to show whether it grows.
#
#   bench/memory.sh [PASSES]
#
# The programs are taken from BUILD_DIR (build-release when it holds them, else build); build
# them first, e.g. cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
# ninja -C build-release zelvor-desktop devcloud. Linux only (reads /proc).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
passes="${1:-200}"
early_at=20

build="${BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$root/build-release"
  [ -x "$build/src/app/zelvor-desktop" ] || build="$root/build"
fi
desktop="$build/src/app/zelvor-desktop"
devcloud="$build/tools/devcloud/devcloud"
for p in "$desktop" "$devcloud"; do
  if [ ! -x "$p" ]; then
    echo "memory: $p is not built" >&2
    exit 1
  fi
done

addr="${DEVCLOUD_ADDR:-127.0.0.1:18788}"
host="${addr%:*}"
port="${addr##*:}"
state="$(mktemp -d -t zelvor-memory-XXXXXX)"
devcloud_pid=""
desktop_pid=""

cleanup() {
  for pid in "$desktop_pid" "$devcloud_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$state"
}
trap cleanup EXIT

"$devcloud" --addr "$addr" --signal-every "${DEVCLOUD_SIGNAL_EVERY:-250ms}" \
  >"$state/devcloud.log" 2>&1 &
devcloud_pid=$!
for _ in $(seq 1 100); do
  if ! kill -0 "$devcloud_pid" 2>/dev/null; then
    echo "memory: devcloud did not start (is $addr in use? set DEVCLOUD_ADDR)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    break
  fi
  sleep 0.1
done

(
  cd "$state"
  exec env -i PATH=/usr/bin:/bin \
    ZELVOR_API_URL="http://$addr" \
    ZELVOR_EMAIL=memory@example.com \
    ZELVOR_PASSWORD=memory \
    ZELVOR_VAULT_PASSPHRASE="memory bench passphrase" \
    ZELVOR_DEVICE_NAME=memory-bench \
    ZELVOR_POLL_INTERVAL="${ZELVOR_POLL_INTERVAL:-50ms}" \
    ZELVOR_AUTOEXEC_AGENTS=demo-momentum \
    "$desktop"
) >"$state/desktop.log" 2>&1 &
desktop_pid=$!

# kB of one field of the program's /proc status.
field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$desktop_pid/status" 2>/dev/null || true; }
# Passes so far: one authorization refresh per pass, plus one before the first.
done_passes() {
  local n
  n="$(grep -c 'GET /api/v1/entitlements' "$state/devcloud.log" || true)"
  echo $((n > 0 ? n - 1 : 0))
}

early=""
early_peak=""
running_max=0
deadline=$((SECONDS + 300))
while :; do
  if ! kill -0 "$desktop_pid" 2>/dev/null; then
    echo "memory: zelvor-desktop stopped early:" >&2
    tail -20 "$state/desktop.log" >&2
    exit 1
  fi
  n="$(done_passes)"
  if [ -z "$early" ] && [ "$n" -ge "$early_at" ]; then
    early="$(field VmRSS)"
    early_peak="$(field VmHWM)"
  fi
  if [ -n "$early" ]; then
    now="$(field VmRSS)"
    [ -n "$now" ] && [ "$now" -gt "$running_max" ] && running_max="$now"
  fi
  [ "$n" -ge "$passes" ] && break
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "memory: only $n passes in 300 s" >&2
    exit 1
  fi
  sleep 0.05
done

final="$(field VmRSS)"
peak="$(field VmHWM)"
opened="$(grep -c 'executed long' "$state/desktop.log" || true)"
closed="$(grep -c -E 'exited|partial exit' "$state/desktop.log" || true)"
kill -TERM "$desktop_pid"
wait "$desktop_pid" || true
desktop_pid=""

mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }
echo "zelvor-desktop over $(done_passes) passes ($opened paper entries, $closed exits):"
row() { printf '  %-42s %s\n' "$1" "$(mb "$2")"; }
row "peak resident (VmHWM), start-up included:" "$peak"
row "highest resident after pass $early_at:" "$running_max"
row "resident after pass $early_at:" "${early:-0}"
row "final resident (VmRSS):" "$final"
