#!/usr/bin/env bash
# Drives the example OSC host on loopback: oscsend sends play, a jump, a mute
# and stop; oscdump receives the status the host sends back. Checks that it
# played, that the jump reached the verse, that the mute reached the store,
# that it stopped, that no status names an item that does not hold the
# position it carries, and that what it played is not silent. Then it plays
# again, takes a burst of 5,000 commands and is ended by SIGTERM while it
# plays and its store is still busy with them: it must end cleanly, with no
# sanitizer report when it was built with the sanitizers. Every process is
# bounded in time.
#
#   examples/osc_host/drive.sh OSC_HOST FOLDER
set -euo pipefail

host=$1
folder=$2
mkdir -p "$folder"
# A host built with AddressSanitizer: the leaks of libvorbis are known.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(cd "$(dirname "$0")/../.." && pwd)/tests/lsan.supp}

# Two UDP ports that nothing on this machine listens on.
taken=$(ss -Hlun 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }' || true)
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    grep -qx "$p" <<<"$taken" || { echo "$p"; return; }
  done
}
recv=$(free_port)
send=$(free_port)
while [ "$send" = "$recv" ]; do send=$(free_port); done

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
fail() {
  echo "osc host check: $*"
  echo "--- host output"; cat "$folder/host.txt" "$folder/host.err" 2>/dev/null || true
  echo "--- status received"; cat "$folder/status.txt" 2>/dev/null || true
  exit 1
}

timeout 30 oscdump -L "$send" >"$folder/status.txt" 2>&1 &
pids+=($!)
timeout 30 "$host" "$folder" "$recv" "$send" 20 >"$folder/host.txt" 2>"$folder/host.err" &
host_pid=$!
pids+=("$host_pid")
for _ in $(seq 200); do
  grep -q '^ready:' "$folder/host.txt" 2>/dev/null && break
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended before it was ready"
  sleep 0.05
done
grep -q '^ready:' "$folder/host.txt" || fail "the host was not ready within 10 s"
bass=$(awk '$1 == "track" && $2 == "bass" { print $3 }' "$folder/host.txt")
[ -n "$bass" ] || fail "the host named no bass track"

osc() { oscsend 127.0.0.1 "$recv" "$@"; }
osc /osr/v1/play
sleep 0.6
osc /osr/v1/jump d 6.5
sleep 0.6
osc /osr/v1/track/mute si "$bass" 1
sleep 0.3
osc /osr/v1/stop
sleep 0.3
# What the first part checks, as far as it got (whole lines only).
head -n "$(wc -l <"$folder/status.txt")" "$folder/status.txt" >"$folder/status_stopped.txt"
head -n "$(wc -l <"$folder/host.txt")" "$folder/host.txt" >"$folder/host_stopped.txt"

# Playing again, a burst of commands, and the end while it plays: the store
# still works through the burst as the host shuts down. Each printf is one
# datagram; they alternate between repeat on and off.
osc /osr/v1/play
sleep 0.3
datagram() { oscsend - /osr/v1/repeat i "$1" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/ *$//; s/ /\\x/g'; }
on=$(datagram 1)
off=$(datagram 0)
(
  exec 3>"/dev/udp/127.0.0.1/$recv"
  for ((i = 0; i < 2500; i++)); do printf %b "$on" >&3; printf %b "$off" >&3; done
)
kill -TERM "$host_pid"
wait "$host_pid" || fail "the host failed (status $?)"
sleep 0.1
if grep -qE 'Sanitizer|runtime error' "$folder/host.err"; then
  fail "the host's shutdown was reported by a sanitizer"
fi
grep -q '^ended: ' "$folder/host.txt" || fail "the host did not end cleanly"
[ "$(grep -xE 'playing|stopped' "$folder/host.txt" | tail -n 1)" = playing ] ||
  fail "the host was not playing when it was ended"

grep -qx 'playing' "$folder/host_stopped.txt" || fail "the host never played"
grep -qx 'muted: bass' "$folder/host_stopped.txt" || fail "the mute did not reach the store"
[ "$(grep -xE 'playing|stopped' "$folder/host_stopped.txt" | tail -n 1)" = stopped ] ||
  fail "the host did not stop"
# The status message's fields, after its address and type tags: playing,
# position, start, end, section, next section, their names.
awk '
  { k = 0; for (i = 1; i <= NF; i++) if ($i == "/osr/v1/status") k = i }
  k == 0 || $(k + 1) != "ifffssss" { next }
  {
    n++; playing = $(k + 2); pos = $(k + 3); start = $(k + 4); end = $(k + 5); name = $(k + 8)
    if (playing == 1) played = 1
    if (playing == 1 && name != "\"\"" && (pos + 0.001 < start || pos > end + 0.001)) {
      printf "a status names %s from %s to %s at position %s\n", name, start, end, pos; bad = 1
    }
    if (playing == 1 && pos >= 6.5 && pos < 12 && name == "\"verse\"") jumped = 1
    last = playing
  }
  END {
    if (n == 0) { print "no status arrived"; exit 1 }
    if (!played) { print "no status said playing"; exit 1 }
    if (!jumped) { print "no status after the jump was in the verse"; exit 1 }
    if (last != 0) { print "the last status was still playing"; exit 1 }
    exit bad
  }' "$folder/status_stopped.txt" || fail "the status did not follow the commands"
if command -v sox >/dev/null; then
  peak=$(sox "$folder/played.wav" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')
  awk -v p="$peak" 'BEGIN { exit !(p > 0.05) }' || fail "the host played silence (peak $peak)"
fi
echo "osc host: $(grep -c /osr/v1/status "$folder/status.txt") status messages, $(tail -n 1 "$folder/host.txt")"
