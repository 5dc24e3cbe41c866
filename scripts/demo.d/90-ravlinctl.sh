# ravlinctl, the operator's command on the server: a hold and a block through the running agent,
# what is in force just before the agent stops, and at the very end the report of the findings
# file (which needs no agent). Sourced by scripts/demo; uses $SANDBOX and $BUILD.

_demo_ctl() { "$BUILD/cmd/ravlinctl/ravlinctl" --config "$SANDBOX/agent.conf" "$@"; }

demo_act_ravlinctl() {
  echo "== ravlinctl: an operator on the server holds one account and blocks one address"
  echo "  # ravlinctl hold demo-shop --ttl 2h --reason 'customer complaint'"
  _demo_ctl hold demo-shop --ttl 2h --reason 'customer complaint' 2>&1 | sed 's/^/  /' || true
  echo "  # ravlinctl block 192.0.2.66 --ttl 7d --reason 'SMTP brute force'"
  _demo_ctl block 192.0.2.66 --ttl 7d --reason 'SMTP brute force' 2>&1 | sed 's/^/  /' || true
  local status=0
  echo "  # ravlinctl hold 'bad name'"
  _demo_ctl hold 'bad name' >"$SANDBOX/ravlinctl-refused.txt" 2>&1 || status=$?
  sed 's/^/  /' "$SANDBOX/ravlinctl-refused.txt"
  echo "  (exit status $status: invalid target)"
}

demo_last_ravlinctl() {
  _demo_ctl status >"$SANDBOX/ravlinctl-status.txt" 2>&1 || true
  _demo_ctl list >"$SANDBOX/ravlinctl-list.txt" 2>&1 || true
}

demo_report_ravlinctl() {
  echo "== ravlinctl status (just before the agent stopped)"
  sed 's/^/  /' "$SANDBOX/ravlinctl-status.txt"
  echo "== ravlinctl list (just before the agent stopped)"
  sed 's/^/  /' "$SANDBOX/ravlinctl-list.txt"
  echo "== ravlinctl report (reads the findings file; the agent is stopped)"
  _demo_ctl report 2>&1 | sed 's/^/  /' || true
}
