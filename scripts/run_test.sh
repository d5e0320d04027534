#!/usr/bin/env bash
# Checks scripts/run without building anything: a copy of it runs in a scratch clone whose build
# is a stub, with the real devcloud and a stand-in zelvor-desktop that writes state files where
# it runs and prints what it was given.
#
#   scripts/run_test.sh PATH_TO_DEVCLOUD
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
devcloud="${1:?usage: run_test.sh PATH_TO_DEVCLOUD}"
scratch="$(mktemp -d -t zelvor-run-test-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

clone="$scratch/clone"
mkdir -p "$clone/scripts" "$clone/build/src/app" "$clone/build/tools/devcloud" "$scratch/caller"
cp "$here/scripts/run" "$clone/scripts/run"
cp "$here/.gitignore" "$clone/.gitignore"
printf '#!/usr/bin/env bash\nexit 0\n' >"$clone/scripts/build"
cp "$devcloud" "$clone/build/tools/devcloud/devcloud"
cat >"$clone/build/src/app/zelvor-desktop" <<'EOF'
#!/usr/bin/env bash
# The state files the real program writes beside itself on a first run.
for f in zelvor-desktop-vault.bin zelvor-desktop-vault.bin.device-id zelvor-desktop-token \
  zelvor-desktop-twins.json zelvor-desktop-paper-default.json; do
  echo state >"$f"
done
echo "2026/12/15 10:00:00 polling every $ZELVOR_POLL_INTERVAL" >&2
echo "2026/12/15 10:00:00 desktop state paths: vault=/s/v.bin seen=/s/seen.json token=/s/t" >&2
echo "2026/12/15 10:00:05 processed 1 new signal(s)" >&2
echo "2026/12/15 10:00:05 agent demo-momentum signal 1: executed long BTCUSDT" >&2
EOF
chmod +x "$clone/scripts/run" "$clone/scripts/build" "$clone/build/src/app/zelvor-desktop"
git -C "$clone" init -q
git -C "$clone" add .gitignore scripts
git -C "$clone" -c user.name=t -c user.email=t@example.com commit -qm init

# devcloud binds a port the system picks (port 0): a port picked here could be taken by another
# program before devcloud binds it.
any_port="127.0.0.1:0"

# Against a real cloud the state files land in the folder the run was started from.
out="$(cd "$scratch/caller" && ZELVOR_API_URL=http://127.0.0.1:9 "$clone/scripts/run" 2>&1)"
[ -f "$scratch/caller/zelvor-desktop-vault.bin.device-id" ] ||
  fail "real-cloud state is not in the caller's folder: $out"
[ -e "$clone/zelvor-desktop-vault.bin" ] && fail "real-cloud state landed in the clone"

# Started from inside the clone, git does not offer the state files for a commit.
(cd "$clone" && ZELVOR_API_URL=http://127.0.0.1:9 scripts/run >/dev/null 2>&1)
[ -f "$clone/zelvor-desktop-token" ] || fail "the stand-in program did not run in the clone"
status="$(git -C "$clone" status --porcelain)"
[ -z "$status" ] || fail "git status shows state files: $status"

# The demo: wrong knobs are named with why, and the demo keeps its own pace.
out="$(cd "$scratch/caller" && DEVCLOUD_ADDR="$any_port" DEVCLOUD_SIGNAL_EVERY=5 \
  ZELVOR_POLL_INTERVAL=2 "$clone/scripts/run" 2>&1)"
for want in "run: DEVCLOUD_SIGNAL_EVERY=5 is not a duration above zero" \
  "run: ZELVOR_POLL_INTERVAL=2 is not a duration above zero" "a signal every 15s" \
  "polling every 5s" "agent demo-momentum signal 1: executed long BTCUSDT"; do
  [[ "$out" == *"$want"* ]] || fail "the demo's output lacks \"$want\": $out"
done
[[ "$out" == *"already in use"* ]] && fail "a bad value is blamed on the port: $out"
[[ "$out" == *"processed 1 new signal(s)"* ]] && fail "the per-pass count is shown: $out"
[[ "$out" == *$'desktop state paths:\n   vault=/s/v.bin\n   seen=/s/seen.json\n   token=/s/t'* ]] ||
  fail "the state paths are not one per line: $out"
[[ "$out" =~ "against devcloud on http://127.0.0.1:"[1-9][0-9]*"," ]] ||
  fail "the demo does not name the port the system picked: $out"

# Good values pass through as given.
out="$(cd "$scratch/caller" && DEVCLOUD_ADDR="$any_port" DEVCLOUD_SIGNAL_EVERY=1m30s \
  ZELVOR_POLL_INTERVAL=2s "$clone/scripts/run" 2>&1)"
for want in "a signal every 1m30s" "polling every 2s"; do
  [[ "$out" == *"$want"* ]] || fail "the demo's output lacks \"$want\": $out"
done
[[ "$out" == *"is not a duration"* ]] && fail "a good value is refused: $out"

# A taken port is said as such: another devcloud holds the port the system picked for it.
"$devcloud" --addr "$any_port" >/dev/null 2>"$scratch/holder.log" &
holder=$!
busy=""
for _ in $(seq 1 50); do
  busy="$(sed -n 's|.*cloud service stand-in on http://\([^ :]*:[0-9]*\).*|\1|p' \
    "$scratch/holder.log" | head -n 1 || true)"
  [ -n "$busy" ] && break
  sleep 0.1
done
[ -n "$busy" ] || fail "the holding devcloud did not say its address: $(cat "$scratch/holder.log")"
out="$(cd "$scratch/caller" && DEVCLOUD_ADDR="$busy" "$clone/scripts/run" 2>&1)"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
[[ "$out" == *"run: $busy is already in use"* ]] || fail "a taken port is not said: $out"

exit "$failed"
