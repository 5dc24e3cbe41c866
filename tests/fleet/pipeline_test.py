#!/usr/bin/env python3
"""The findings pipeline of docs/fleet.md, run from the shipped configurations in a sandbox:
three servers' findings files followed by their collector rsyslogs, a central rsyslog, and
PostgreSQL. Whatever the collectors do (read a file again after a rotation, lose their read
positions and send everything again, re-send after the central restarted, or find a file
rotated while they were stopped) the table ends holding every line exactly once, as jsonb
equal to the line, keyed by the SHA-256 of the line's bytes.

Also checked: a collector whose certificate names a host outside the fleet is refused; a line
jsonb cannot hold is kept in ravlin.rejected; the ingest role can do nothing but add lines; the
Vector and Fluent Bit glue views; the operators' queries of docs/fleet.md; retention and
partition upkeep (ravlin.maintain); and that docs/fleet.md quotes the shipped configuration
files exactly.

Usage: pipeline_test.py [--keep]
"""
import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleetlab  # noqa: E402
from fleetlab import LabError, append_line, line_key, rotate, wait_until  # noqa: E402

DEADLINE = 60  # seconds for lines to reach the table


class Failure(Exception):
    pass


def fail(msg):
    raise Failure(msg)


def encode(obj):
    """A line in the findings format: sorted keys, compact, <, >, & escaped."""
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode()


class Server:
    """One simulated server writing findings lines the way both programs do."""

    def __init__(self, name, directory):
        self.name = name
        self.path = os.path.join(directory, "findings.jsonl")
        self.n = 0
        self.lines = []

    def write(self, count, extra=None):
        for _ in range(count):
            self.n += 1
            now = int(time.time())
            account = "site%d" % (self.n % 7)
            path = "/home/%s/public_html/wp-content/uploads/%d.php" % (account, self.n)
            obj = {"account": account, "detail": "new PHP inside an uploads/media directory",
                   "detected_ts": now, "id": "tripwire-%016x-%08x" % (self.n, self.n),
                   "metric": "new_php_upload", "module": "tripwire", "path": path,
                   "recommended_action": "Review this file.", "server": self.name,
                   "severity": "P2", "sha256": "%064x" % self.n, "size": self.n,
                   "subject": path, "ts": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)),
                   "ts_epoch": now}
            if extra:
                obj.update(extra(self.n))
            self.append(encode(obj))

    def append(self, line):
        append_line(self.path, line)
        self.lines.append(line)


# Names a tenant can give a file, each a way to break a naive shipper or a naive statement.
HOSTILE = [
    "it's",
    "x'); DELETE FROM ravlin.findings; --",
    "back\\slash and \\' quote",
    "<script>&amp;</script>",
    "caf\u00e9 \u2265 \u2014 \U0001f600",
    "del\x7fchar",
    "$(touch /tmp/x) `id` %msg% %fromhost-ip%",
]


def hostile(n):
    return {"subject": HOSTILE[n % len(HOSTILE)], "path": "/home/x/" + HOSTILE[n % len(HOSTILE)]}


def check_docs_quote_configs():
    """Each ```-block in docs/fleet.md that follows a line naming a shipped file must be that
    file, so what an operator copies is what this test ran."""
    with open(os.path.join(fleetlab.SOURCE_DIR, "docs", "fleet.md")) as f:
        doc = f.read()
    quoted = re.findall(r"`packaging/fleet/([\w.-]+)`[^\n]*:\n\n```[\w-]*\n(.*?)```", doc, re.S)
    names = {name for name, _ in quoted}
    for name in ("rsyslog-collector.conf", "rsyslog-central.conf", "schema.sql"):
        if name not in names:
            fail("docs/fleet.md does not quote packaging/fleet/%s" % name)
    for name, body in quoted:
        if body != fleetlab.fleet_file(name):
            fail("docs/fleet.md quotes packaging/fleet/%s, but not as it is" % name)


def stored_rows(lab):
    rows = lab.pg.psql("SELECT encode(line_sha256, 'hex'), finding::text, peer, count(*) OVER "
                       "(PARTITION BY line_sha256) FROM ravlin.findings")
    return {r[0]: r for r in rows}


def check_table(lab, servers, rejected_lines):
    expected = {}
    for s in servers:
        for line in s.lines:
            if line not in rejected_lines:
                expected[line_key(line)] = line
    rows = stored_rows(lab)
    missing = set(expected) - set(rows)
    extra = set(rows) - set(expected)
    if missing or extra:
        fail("table differs from the lines written: %d missing (%s), %d unexpected"
             % (len(missing), [expected[k][:80] for k in list(missing)[:3]], len(extra)))
    for key, (k, finding, peer, copies) in rows.items():
        if copies != "1":
            fail("line %s stored %s times" % (key, copies))
        if json.loads(finding) != json.loads(expected[key]):
            fail("stored finding differs from its line: %r vs %r" % (finding[:200], expected[key][:200]))
        if peer != "127.0.0.1":
            fail("peer of %s is %r" % (key, peer))
    rej = lab.pg.psql("SELECT encode(line_sha256, 'hex'), line, error FROM ravlin.rejected")
    want = {line_key(l): l for l in rejected_lines}
    got = {r[0]: r for r in rej}
    if set(got) != set(want):
        fail("rejected lines: %r, want %r" % ([r[1][:80] for r in rej], list(want.values())))
    for key, (_, line, error) in got.items():
        if line.encode() != want[key]:
            fail("rejected line changed on the way: %r" % line[:200])
        print("rejected as expected: %s (%s)" % (line[:60], error))
    return len(expected)


def check_ingest_role(lab):
    for sql in ("SELECT count(*) FROM ravlin.findings", "DELETE FROM ravlin.findings",
                "INSERT INTO ravlin.findings (line_sha256, ts, finding) VALUES "
                "(sha256(''), now(), '{}')", "SELECT ravlin.maintain()"):
        try:
            psql_as_ingest(lab, sql)
        except LabError as e:
            if "permission denied" not in str(e):
                fail("ingest role: %s: %s" % (sql, e))
            continue
        fail("the ingest role may run: " + sql)


def psql_as_ingest(lab, sql):
    """As the shippers' role, signing in with its password the way they do."""
    env_pass = os.environ.get("PGPASSWORD")
    os.environ["PGPASSWORD"] = lab.password
    try:
        return lab.pg.psql(sql, user="ravlin_ingest")
    finally:
        if env_pass is None:
            del os.environ["PGPASSWORD"]
        else:
            os.environ["PGPASSWORD"] = env_pass


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def check_glue(lab, stored_line):
    """The statements Vector's postgres sink and Fluent Bit's pgsql output send, against the
    glue views: a line already stored adds nothing, a new one adds one row."""
    now = int(time.time())
    fresh = encode({"id": "glue", "module": "tripwire", "server": "web09", "ts_epoch": now})
    events = [{"message": stored_line.decode(), "host": "web01", "file": "/x", "source_type": "file"},
              {"message": fresh.decode(), "host": "web09", "file": "/x", "source_type": "file"}]
    psql_as_ingest(lab, "INSERT INTO ravlin_in.vector SELECT * FROM jsonb_populate_recordset("
                        "NULL::ravlin_in.vector, %s)" % sql_literal(json.dumps(events)))
    records = [{"date": now + 0.25, "log": fresh.decode(), "hostname": "web09"},
               {"date": now + 0.5, "log": stored_line.decode(), "hostname": "web01"}]
    psql_as_ingest(lab, 'CREATE TABLE IF NOT EXISTS "fluentbit" (tag varchar, time timestamp, '
                        'data jsonb)')
    psql_as_ingest(lab, "INSERT INTO \"fluentbit\" SELECT 'ravlin', to_timestamp(CAST("
                        "value->>'date' as FLOAT)), * FROM json_array_elements(%s)"
                        % sql_literal(json.dumps(records, ensure_ascii=False)))
    rows = lab.pg.psql("SELECT peer FROM ravlin.findings WHERE line_sha256 = decode('%s', 'hex')"
                       % line_key(fresh))
    if rows != [["web09"]]:
        fail("glue views: the new line is stored as %r" % rows)


def check_operator_queries(lab):
    """Every query docs/fleet.md gives operators runs with the read-only role, and the two that
    need care give the right answer: holds in force (newest state per action, lifetime not
    over) and top accounts by P1 incidents (repeats of one incident count once)."""
    with open(os.path.join(fleetlab.SOURCE_DIR, "docs", "fleet.md")) as f:
        doc = f.read()
    schema = fleetlab.fleet_file("schema.sql")
    queries = [q for q in re.findall(r"```sql\n(.*?)```", doc, re.S) if q != schema]
    now = int(time.time())

    def action(target, state, at, ttl, aid=None):
        aid = aid or "mail_hold-%s-%d" % (target, now)
        return {"action_id": aid, "dry_run": False, "id": "action-" + aid, "kind": "mail_hold",
                "metric": "mail_hold", "module": "action", "note": state, "server": "web07",
                "severity": "P1", "state": state, "subject": state + ": test", "target": target,
                "ts": "", "ts_epoch": at, "ttl_seconds": ttl, "account": target}

    lines = [action("held", "applied", now - 10, 300),
             action("released", "applied", now - 100, 300),
             action("released", "reverted", now - 5, 300, "mail_hold-released-%d" % now),
             action("expired", "applied", now - 1000, 300),
             action("forever", "applied", now - 50, 0),
             action("broken", "failed", now - 20, 300)]
    for i in range(3):  # one incident alerted three times, and a second incident
        lines.append({"account": "top", "id": "backdoor-web07-a", "module": "backdoor",
                      "server": "web07", "severity": "P1", "ts_epoch": now - i})
    lines.append({"account": "top", "id": "backdoor-web07-b", "module": "backdoor",
                  "server": "web07", "severity": "P1", "ts_epoch": now})
    for obj in lines:
        lab.pg.psql("SELECT ravlin.ingest(%s, 'test')" % sql_literal(encode(obj).decode()))
    results = {}
    for q in queries:
        results[q] = lab.pg.psql(None, stdin=("SET ROLE ravlin_read;\n" + q).encode())
    holds = [q for q in queries if "DISTINCT ON" in q]
    top = [q for q in queries if "p1_incidents" in q]
    if len(holds) != 1 or len(top) != 1:
        fail("docs/fleet.md: the holds and top-accounts queries are not where the test looks")
    targets = sorted(r[2] for r in results[holds[0]] if r[0] == "web07")
    if targets != ["forever", "held"]:
        fail("holds-in-force query lists %r, want forever and held" % targets)
    first = results[top[0]][0]
    if first[:3] != ["web07", "top", "2"]:
        fail("top-accounts query starts with %r, want web07, top, 2 incidents" % first)


def check_maintain(lab):
    """Retention drops old days, and a new day's partition takes the rows the default partition
    held for it."""
    day = 86400
    now = int(time.time())
    old = encode({"id": "old", "server": "web01", "ts_epoch": now - 40 * day})
    older = encode({"id": "older", "server": "web01", "ts_epoch": now - 41 * day})
    ahead = encode({"id": "ahead", "server": "web01", "ts_epoch": now + 10 * day})
    lab.pg.psql("SET ROLE ravlin_owner; CREATE TABLE ravlin.findings_%s PARTITION OF "
                "ravlin.findings FOR VALUES FROM ('%s') TO ('%s')"
                % (time.strftime("%Y%m%d", time.gmtime(now - 41 * day)),
                   time.strftime("%Y-%m-%d", time.gmtime(now - 41 * day)),
                   time.strftime("%Y-%m-%d", time.gmtime(now - 40 * day))))
    for line in (old, older, ahead):
        lab.pg.psql("SELECT ravlin.ingest(%s, 'test')" % sql_literal(line.decode()))

    def where(line):
        return lab.pg.psql("SELECT tableoid::regclass FROM ravlin.findings WHERE line_sha256 = "
                           "decode('%s', 'hex')" % line_key(line))

    if where(ahead) != [["ravlin.findings_other"]]:
        fail("a line ten days ahead is in %r" % where(ahead))
    lab.pg.psql("SET TIME ZONE 'UTC'; SELECT ravlin.maintain(30, 12)")
    for line in (old, older):
        if where(line):
            fail("a line older than the retention survived: %r" % where(line))
    want = "ravlin.findings_" + time.strftime("%Y%m%d", time.gmtime(now + 10 * day))
    if where(ahead) != [[want]]:
        fail("the line ten days ahead is in %r after maintain, want %s" % (where(ahead), want))


def main():
    # A test runner's timeout sends SIGTERM: leave through the finally that stops the servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    keep = "--keep" in sys.argv
    try:
        check_docs_quote_configs()
    except Failure as e:
        print("FAIL: %s" % e)
        sys.exit(1)
    started = time.monotonic()
    lab = fleetlab.Lab(keep=keep)
    try:
        lab.start_central()
        servers = []
        for name in ("web01", "web02", "web03"):
            d = os.path.join(lab.box, "servers", name)
            lab.add_collector(name, d).start()
            servers.append(Server(name, d))
        web01, web02, web03 = servers
        # A collector that the CA signed, but for a host outside the fleet's domain.
        rogue_dir = os.path.join(lab.box, "servers", "rogue")
        lab.add_collector("rogue", rogue_dir, cert_name="rogue.example.org").start()
        rogue = Server("rogue", rogue_dir)
        rogue.write(20)

        def stored_at_least(n):
            return lambda: lab.check_alive(lab.central) and lab.stored() >= n

        for s in servers:
            s.write(100, extra=hostile)
        long_line = encode({"id": "long", "path": "/home/a/" + "\u00e9" * 60000, "server": "web01",
                            "ts_epoch": int(time.time())})
        web01.append(long_line)
        nul_line = encode({"id": "nul", "server": "web02", "subject": "a\x00b",
                           "ts_epoch": int(time.time())})
        web02.append(nul_line)

        # web01: rotated while its collector runs, with lines written just before and after.
        rotate(web01.path)
        web01.write(100)

        # web02: rotated while its collector is stopped, with lines on both sides of it.
        lab.collectors["web02"].stop()
        web02.write(50)
        rotate(web02.path)
        web02.write(50)
        lab.collectors["web02"].start()

        # web03: its collector forgets what it read and sends the whole file again.
        wait_until("web03's first lines", lambda: all(
            lab.pg.scalar("SELECT count(*) FROM ravlin.findings WHERE line_sha256 = "
                          "decode('%s', 'hex')" % line_key(line)) == "1"
            for line in web03.lines[-1:]), DEADLINE)
        lab.collectors["web03"].stop()
        for f in os.listdir(lab.collectors["web03"].spool):
            if f.startswith("imfile-state:"):
                os.unlink(os.path.join(lab.collectors["web03"].spool, f))
        lab.collectors["web03"].start()
        web03.write(50)

        # The central restarts while lines are on their way.
        lab.central.stop()
        web01.write(100)
        web03.write(20)
        lab.start_central()
        web02.write(30)

        total = sum(len(s.lines) for s in servers) - 1  # the NUL line is rejected
        wait_until("%d lines in the table" % total, stored_at_least(total), DEADLINE)
        wait_until("the rejected line", lambda: lab.rejected() >= 1, DEADLINE)
        # Every line written before web03 forgot its positions arrived a second time; wait
        # for PostgreSQL's count of calls to show those repeats reached the store.
        repeats = 100
        wait_until("the re-sent lines to reach the store",
                   lambda: lab.ingest_calls() >= total + 1 + repeats, DEADLINE, interval=0.2)
        n = check_table(lab, servers, {nul_line})
        for line in rogue.lines:
            if lab.pg.scalar("SELECT count(*) FROM ravlin.findings WHERE line_sha256 = "
                             "decode('%s', 'hex')" % line_key(line)) != "0":
                fail("a line from a collector outside the fleet was stored")
        calls = lab.ingest_calls()
        print("pipeline: %d lines from 3 servers stored once each; the store was handed %d "
              "lines in all; rogue collector refused (%.1f s)"
              % (n, calls, time.monotonic() - started))
        check_ingest_role(lab)
        check_glue(lab, web01.lines[0])
        check_operator_queries(lab)
        check_maintain(lab)
        print("pipeline test passed (%.1f s)" % (time.monotonic() - started))
    except (LabError, Failure) as e:
        for r in [lab.central] + list(lab.collectors.values()):
            print("--- %s rsyslog messages:\n%s" % (r.name, r.messages()[-3000:]))
        try:
            print("stored per server: %s" % lab.pg.psql(
                "SELECT server, count(*) FROM ravlin.findings GROUP BY 1 ORDER BY 1"))
        except LabError:
            pass
        print("FAIL: %s" % e)
        sys.exit(1)
    finally:
        lab.close()


if __name__ == "__main__":
    main()
