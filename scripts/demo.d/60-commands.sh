# Command channel: the development control server (tools/control-server.py) listens on loopback
# inside the sandbox and hands the agent one command of each type, plus one it does not know.
# The unblock lifts the permanent block that the executor's part left from an "earlier run".
# After serving them it fails the next two polls on purpose: the results must survive those and
# arrive exactly once.

demo_commands_dir() { echo "$SANDBOX/control"; }

demo_setup_commands() {
  local dir
  dir=$(demo_commands_dir)
  mkdir -p "$dir"
  (umask 077 && printf '%s' "demo-secret-$RANDOM$RANDOM" >"$dir/secret")
  : >"$dir/commands.jsonl"
  : >"$dir/results.jsonl"
  # A list the operator commands will edit: blog2 gets its shield back, shop1 loses it.
  printf 'blog2\nshop9\n' >"$SANDBOX/shield-disabled.list"
  python3 "$ROOT/tools/control-server.py" --listen 127.0.0.1:0 --port-file "$dir/port" \
    --commands "$dir/commands.jsonl" --results "$dir/results.jsonl" \
    --secret-file "$dir/secret" --server-id demo-web01 --fail-after-commands 2 \
    --exit-with $$ 2>"$dir/server.log" &
  DEMO_CONTROL_PID=$!
  local i
  for i in $(seq 1 100); do
    [ -s "$dir/port" ] && break
    sleep 0.1
  done
  if [ ! -s "$dir/port" ]; then
    echo "control server did not start:" >&2
    cat "$dir/server.log" >&2
    return 1
  fi
  cat >>"$SANDBOX/agent.conf" <<CONF
CONTROL_URL=http://127.0.0.1:$(cat "$dir/port")/poll
SERVER_ID=demo-web01
HMAC_SECRET=$(cat "$dir/secret")
COMMANDS_POLL_SECONDS=1
FETCH_BIN=$BUILD/cmd/ravlin-fetch/ravlin-fetch
CONF
}

demo_act_commands() {
  local dir
  dir=$(demo_commands_dir)
  echo "== operator commands queued on the control server"
  cat >>"$dir/commands.jsonl" <<'JSONL'
{"id":1,"type":"ip_block","params":{"ip":"198.51.100.23","reason":"demo: operator block"}}
{"id":2,"type":"mail_hold","params":{"account":"alice"}}
{"id":3,"type":"shield_disable","params":{"site":"shop1"}}
{"id":4,"type":"ip_unblock","params":{"ip":"203.0.113.7"}}
{"id":5,"type":"mail_release","params":{"account":"bob"}}
{"id":6,"type":"shield_enable","params":{"site":"blog2"}}
{"id":7,"type":"reboot","params":{}}
JSONL
  sed 's/^/  /' "$dir/commands.jsonl"
}

demo_report_commands() {
  local dir
  dir=$(demo_commands_dir)
  if [ -n "${DEMO_CONTROL_PID:-}" ]; then
    kill -TERM "$DEMO_CONTROL_PID" 2>/dev/null || true
    wait "$DEMO_CONTROL_PID" 2>/dev/null || true
  fi
  echo "== command channel"
  if grep -q 'command channel disabled' "$SANDBOX/agent.log"; then
    echo "  the agent kept the channel off:"
    grep 'command channel disabled' "$SANDBOX/agent.log" | sed 's/^/    /'
  fi
  python3 - "$dir/commands.jsonl" "$dir/results.jsonl" <<'PY'
import json, sys
types = {}
for line in open(sys.argv[1]):
    if line.strip():
        c = json.loads(line)
        types[c["id"]] = c["type"]
seen = {}
for line in open(sys.argv[2]):
    r = json.loads(line)
    seen[r["id"]] = seen.get(r["id"], 0) + 1
    print(f"  result id={r['id']} {types.get(r['id'], '?'):<15} {r['state']:<6} {r['result']}")
missing = [i for i in types if i not in seen]
twice = [i for i, n in seen.items() if n > 1]
print(f"  {len(seen)} of {len(types)} results delivered"
      + (f", missing {missing}" if missing else "")
      + (f", delivered more than once: {twice}" if twice else ", each exactly once"))
PY
  echo "  polls the server failed on purpose: $(grep -c 'failing this poll' "$dir/server.log" || true)," \
    "agent saw: $(grep -c 'commands: non-200' "$SANDBOX/agent.log" || true) non-200 replies"
  echo "  shield-disable list now: $(tr '\n' ' ' <"$SANDBOX/shield-disabled.list")"
  echo "  (the blocks, holds and csf calls these commands caused are in the executor's report)"
}
