# The incident: site7's spam burst (20-mailshield) trips the mail shield, the executor holds the
# account, and the agent scans site7's web root at once: the mailer script planted there is
# named with the trip's id. Sourced by scripts/demo; everything stays inside $SANDBOX.

demo_setup_incident() {
  local web=$SANDBOX/home/site7/public_html
  mkdir -p "$web/wp-content/plugins/contact"
  printf '<?php\nrequire __DIR__ . "/wp-blog-header.php";\n' >"$web/index.php"
  # A harmless stand-in for a bulk mailer: it exits at once; its comment trips the rules.
  printf '<?php\nexit; // demo stand-in for a bulk mailer\n/* eval(base64_decode($_POST["m"])) */\n' \
    >"$web/wp-content/plugins/contact/mailer.php"
  cat >>"$SANDBOX/agent.conf" <<CONF
BACKDOOR_HOMES=$SANDBOX/home
ALLOW_PATH=$SANDBOX/allow.list
CONF
  : >"$SANDBOX/allow.list"
}

demo_report_incident() {
  local findings=$SANDBOX/findings/findings.jsonl
  echo "== incident: site7's burst, its hold and its script"
  [ -f "$findings" ] || { echo "  (no findings)"; return 0; }
  python3 - "$findings" "$SANDBOX/" <<'PY'
import json, sys
path, sandbox = sys.argv[1], sys.argv[2]
lines = [json.loads(l) for l in open(path, encoding="utf-8")]
trips = [f for f in lines if f["module"] == "mail-shield" and f.get("account") == "site7"]
if not trips:
    print("  no trip for site7"); sys.exit(0)
trip = trips[0]
print(f"  trip   {trip['ts']} {trip['severity']} {trip['metric']}: {trip['subject']}")
for f in lines:
    if f["module"] == "action" and f.get("account") == "site7" and "action_id" in f:
        print(f"  hold   {f['ts']} {f['subject']} (dry_run={json.dumps(f['dry_run'])})")
for f in lines:
    if f["module"] == "backdoor" and f.get("incident") == trip["id"]:
        print(f"  source {f['ts']} {f['severity']} {f['signature_id']} "
              f"{f['file_path'].replace(sandbox, '$SANDBOX/')}")
for f in lines:
    if f["module"] == "action" and f.get("incident") == trip["id"]:
        print(f"  scan   {f['ts']} {f['subject']} ({f['note']}; "
              f"{f['ts_epoch'] - trip['ts_epoch']}s after the trip's log line)")
PY
}
