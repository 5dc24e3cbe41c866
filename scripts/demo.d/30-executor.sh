# Enforcement executor: a fake `csf` that records its calls, a held-accounts file in the sandbox,
# and a store left by an earlier run whose hold falls due while the agent runs.
# Sourced by scripts/demo; uses only $SANDBOX.

_demo_executor_conf() { grep "^$1=" "$SANDBOX/agent.conf" | tail -n 1 | cut -d= -f2-; }

demo_setup_executor() {
  mkdir -p "$SANDBOX/bin" "$SANDBOX/state/executor"
  # The fake keeps its call log (fake-csf.calls) and deny list (fake-csf.deny) beside itself.
  cp "$ROOT/tests/fixtures/fake-csf" "$SANDBOX/bin/csf"
  chmod 0755 "$SANDBOX/bin/csf"
  cat >>"$SANDBOX/agent.conf" <<CONF
CSF_BIN=$SANDBOX/bin/csf
EXECUTOR_USE_SUDO=false
EXECUTOR_STATE_DIR=$SANDBOX/state/executor
HELD_ACCOUNTS_PATH=$SANDBOX/mail-held.accounts
EXECUTOR_POLL_SECONDS=1
DRY_RUN=false
MAIL_HOLD_SECONDS=4
CONF
  # What an earlier run left behind: a hold of legacy-user that ends 3 seconds after the agent
  # starts, and a permanent operator block. Both are in force (held file, deny list).
  local now due
  now=$(date -u +%s)
  due=$(date -u -d "@$((now + 4))" +%Y-%m-%dT%H:%M:%SZ)
  printf 'legacy-user\n' >"$SANDBOX/mail-held.accounts"
  printf '203.0.113.7 # ravlin-ip_block\n' >"$SANDBOX/bin/fake-csf.deny"
  cat >"$SANDBOX/state/executor/active.json" <<JSON
[{"id":"mail_hold-legacy-user-20260704T101500","kind":"mail_hold","target":"legacy-user","reason":"outbound burst before the restart","severity":"P1","ttl":300000000000,"state":"applied","requested_at":"2026-07-04T10:15:00Z","applied_at":"2026-07-04T10:15:00Z","revert_at":"$due"},{"id":"ip_block-203.0.113.7-20260704T101500","kind":"ip_block","target":"203.0.113.7","reason":"operator block","severity":"P2","ttl":0,"state":"applied","requested_at":"2026-07-04T10:15:00Z","applied_at":"2026-07-04T10:15:00Z","revert_at":"0001-01-01T00:00:00Z"}]
JSON
}

# Waits up to $2 seconds until the findings file holds at least $3 lines matching regex $1.
_demo_executor_wait() {
  local findings i=0
  findings=$(_demo_executor_conf FINDINGS_PATH)
  while [ "$i" -lt $(($2 * 10)) ]; do
    [ "$(grep -Ec "$1" "$findings" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

demo_act_executor() {
  local held=$SANDBOX/mail-held.accounts
  # The mail shield's burst (if its part ran) comes back as an applied hold...
  if _demo_executor_wait '"metric":"mail_hold".*"module":"action".*"state":"applied"' 10 1; then
    echo "== executor: a hold was applied; held accounts now: $(tr '\n' ' ' <"$held")"
  fi
  # ...and every hold with a lifetime ends: the stored one from before the restart and the new one.
  _demo_executor_wait '"note":"reverted"' 12 2 ||
    _demo_executor_wait '"note":"reverted"' 1 1 ||
    echo "executor: no hold was reverted yet" >&2
  echo "== executor: held accounts after the holds fell due: $(tr '\n' ' ' <"$held")"
}

demo_report_executor() {
  local findings
  findings=$(_demo_executor_conf FINDINGS_PATH)
  echo "== enforcement executor"
  if [ -f "$findings" ]; then
    python3 - "$findings" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    f = json.loads(line)
    if f.get("module") != "action" or "action_id" not in f:
        continue  # an incident scan's end: reported by 55-incident
    print(f"  audit {f['severity']} {f['metric']} {f['target']}: {f['subject']} "
          f"(note={f['note']!r}, ttl_seconds={f['ttl_seconds']}, dry_run={str(f['dry_run']).lower()})")
PY
  fi
  if [ -s "$SANDBOX/bin/fake-csf.calls" ]; then
    echo "  csf calls:"
    sed 's/^/    csf /' "$SANDBOX/bin/fake-csf.calls"
  else
    echo "  csf calls: none"
  fi
  echo "  csf deny list: $(tr '\n' ' ' <"$SANDBOX/bin/fake-csf.deny" 2>/dev/null)"
  echo "  held accounts: $(tr '\n' ' ' <"$SANDBOX/mail-held.accounts")"
  echo "  active.json: $(cat "$SANDBOX/state/executor/active.json")"
  grep -E 'msg="?executor' "$SANDBOX/agent.log" 2>/dev/null | sed 's/^/  log: /' | head -n 10
}
