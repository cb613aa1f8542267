#!/usr/bin/env bash
# End-to-end messaging through the built binary, in a throw-away store.
# Usage: e2e_messaging.sh PATH_TO_VELL [SENDS_PER_PROCESS [SLOWNESS]]
# SENDS_PER_PROCESS (50) sizes the rapid round from four processes; SLOWNESS
# (1) multiplies every bounded wait, for a slow or sanitized build.
set -euo pipefail
VELL=$(realpath "$1")
each=${2:-50}
slowness=${3:-1}
[[ $each =~ ^[1-9][0-9]*$ && $slowness =~ ^[1-9][0-9]*$ ]] ||
  { echo "usage: $0 VELL [SENDS_PER_PROCESS [SLOWNESS]]" >&2; exit 2; }
export ZEK_HOME TZ=America/Los_Angeles
ZEK_HOME=$(mktemp -d)
work=$(mktemp -d)
unset VELL_UNDER_WRAPPER VELL_HANDOFF_CHILD VELL_SESSION_ID ZEK_TRACE
bg_pids=()
cleanup() {
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$ZEK_HOME" "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
registry=$ZEK_HOME/vellary/.registry
registry_rows() { sqlite3 "$registry" "SELECT COUNT(*) FROM agents WHERE id = '$1'" 2>/dev/null || echo 0; }
registered() { [[ $(registry_rows "$1") == 1 ]]; }
pending() { sqlite3 "$ZEK_HOME/vellary/$1/spool.db" "SELECT COUNT(*) FROM messages WHERE delivered = 0"; }
# Waits (bounded) until the command succeeds.
wait_for() {
  for _ in $(seq 1 $((400 * slowness))); do "$@" && return 0; sleep 0.05; done
  return 1
}

step "two perches"
"$VELL" setup alice >/dev/null
"$VELL" setup bob >/dev/null
[[ -f $ZEK_HOME/vellary/alice/ready && -f $ZEK_HOME/vellary/bob/ready ]] || fail "setup left no ready file"

step "stream poll prints the escaped message"
"$VELL" poll bob >"$work/stream.out" 2>"$work/stream.err" &
poll_pid=$!
bg_pids+=("$poll_pid")
wait_for registered bob || fail "stream poll never registered"
printf '%s' 'hi <b> & "q"' | "$VELL" send bob alice >/dev/null
expected='<EVENT type="msg" from="alice">hi &lt;b&gt; &amp; &quot;q&quot;</EVENT>'
wait_for grep -qxF "$expected" "$work/stream.out" || fail "stream output: $(cat "$work/stream.out")"

step "a killed poll: the next message is spooled, the next --once prints it"
kill "$poll_pid"
wait "$poll_pid" 2>/dev/null || true
printf 'after the kill' | "$VELL" send bob alice >/dev/null
[[ $(pending bob) == 1 ]] || fail "message was not spooled"
out=$("$VELL" poll bob --once)
[[ $out == '<EVENT type="msg" from="alice">after the kill</EVENT>' ]] || fail "once output: $out"

step "after the poll ends: no registry row, pid BUSY"
[[ $(registry_rows bob) == 0 ]] || fail "registry row left behind"
grep -q '"pid":"BUSY"' "$ZEK_HOME/vellary/bob/info.json" || fail "pid: $(cat "$ZEK_HOME/vellary/bob/info.json")"

step "an alarm fires into the next poll"
"$VELL" new-alarm bob +0m -- wake >/dev/null
out=$("$VELL" poll bob --once)
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}-0[78]:00'
[[ $out =~ ^\<EVENT\ type=\"alarm\"\ target-time=\"$stamp\"\ current-time=\"$stamp\"\>wake\</EVENT\>$ ]] ||
  fail "alarm output: $out"
[[ $(cat "$ZEK_HOME/pulses/bob.json") == "[]" ]] || fail "store: $(cat "$ZEK_HOME/pulses/bob.json")"

step "a long multibyte body becomes EVENT-PART lines"
body=$(for _ in $(seq 1 150); do printf 'é—&ü'; done)
printf '%s' "$body" | "$VELL" send bob alice >/dev/null
"$VELL" poll bob --once >"$work/parts.out"
[[ $(wc -l <"$work/parts.out") -gt 1 ]] || fail "not split: $(cat "$work/parts.out")"
longest=$(LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print m }' "$work/parts.out")
[[ $longest -le 400 ]] || fail "a part line has $longest bytes"
grep -qv '^<EVENT-PART seq="[0-9]*/[0-9]*" id="[0-9a-f]\{8\}"' "$work/parts.out" && fail "not all part lines"
joined=$(sed -E 's|^<EVENT-PART [^>]*>(.*)</EVENT-PART>$|\1|' "$work/parts.out" | tr -d '\n')
[[ $joined == "${body//&/&amp;}" ]] || fail "joined parts differ from the escaped body"

step "a dropped commune file reaches the psyche as a file_drop event"
mkdir -p "$work/proj/.claude"
echo "update" >"$work/proj/.claude/alice-commune.md"
out=$(cd "$work/proj" && "$VELL" poll alice --live --once --pulse-interval 1)
[[ $out == PULSE_TRIGGER* ]] || fail "live poll output: $out"
drop_path=$(cd "$work/proj" && pwd -P)/.claude/alice-commune.md
out=$("$VELL" poll alice-psyche --psyche --once)
[[ $out == "<EVENT type=\"file_drop\" kind=\"commune\" path=\"$drop_path\" from=\"alice\"></EVENT>" ]] ||
  fail "file_drop output: $out"

total=$((4 * each))
step "$total rapid sends from 4 processes, each printed exactly once"
for p in 1 2 3 4; do
  (for i in $(seq 1 "$each"); do printf 'm-%s-%s' "$p" "$i" | "$VELL" send bob alice >/dev/null; done) &
  bg_pids+=("$!")
done
: >"$work/many.out"
for _ in $(seq 1 $((600 * slowness))); do
  [[ $(grep -c '^<EVENT type="msg"' "$work/many.out") -ge $total ]] && break
  "$VELL" poll bob --once --timeout 100 --pulse-interval 1 >>"$work/many.out"
done
grep '^<EVENT type="msg"' "$work/many.out" | sort >"$work/got"
for p in 1 2 3 4; do for i in $(seq 1 "$each"); do
  echo "<EVENT type=\"msg\" from=\"alice\">m-$p-$i</EVENT>"
done; done | sort >"$work/want"
diff "$work/want" "$work/got" >&2 || fail "messages lost or repeated"

echo "e2e messaging: all steps passed"
