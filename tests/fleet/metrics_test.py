#!/usr/bin/env python3
"""The metrics of docs/metrics.md as a fleet's Prometheus sees them: both programs, started in a
sandbox with METRICS_PATH in a directory of their own, write their files; Debian's node_exporter
(only its textfile collector, on loopback) serves them; the test scrapes it after a scripted
workload and finds every metric with the value that workload must give: one finding from each
module, one mail hold applied and in force, a queue listing of three messages, seven mail-log
lines, two web-root files inspected, one tripwire inspection, and the command channel's polls and
failures against a local control server. promtool (Debian's prometheus package) checks the
scraped text, and every ravlin_ metric scraped is described in docs/metrics.md.

Usage: metrics_test.py AGENT TRIPWIRE FETCH [--keep]
"""
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleetlab import SOURCE_DIR, LabError, free_port, listening, wait_until  # noqa: E402

DEADLINE = 60  # seconds; a loaded machine makes the tripwire's governor wait 10 s per file
SHELL = b"<?php @eval(base64_decode($_POST['c'])); ?>\n"
FAKE_EXIM = """#!/bin/sh
cat <<'EOF'
 5m  1.0K 1rAAAA-0001Aa-01 <bulk@vm>
          a@example.net

 4m  1.0K 1rAAAB-0001Ab-02 <bulk@vm> *** frozen ***
          b@example.net

 3m  1.0K 1rAAAC-0001Ac-03 <bulk@vm>
          c@example.net

EOF
"""


class Failure(Exception):
    pass


def fail(msg):
    raise Failure(msg)


class ControlServer:
    """A control server on loopback that answers the first poll with status 500 and every later
    one with an empty list of commands."""

    def __init__(self):
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.requests += 1
                status, body = (500, b"") if outer.requests == 1 else (200, b'{"ok":true}')
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def parse_exposition(text):
    """{(name, ((label, value), ...)): value} of every sample, labels sorted by name."""
    samples = {}
    label_re = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$', line)
        if not m:
            fail("unreadable sample line: %r" % line)
        labels = tuple(sorted(label_re.findall(m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def value(samples, name, **labels):
    key = (name, tuple(sorted(labels.items())))
    if key not in samples:
        fail("no sample %s%s in the scrape" % (name, labels))
    return samples[key]


def expect(samples, name, want, **labels):
    got = value(samples, name, **labels)
    if got != want:
        fail("%s%s is %r, want %r" % (name, labels, got, want))


def total(samples, name, **labels):
    """The sum over every series of `name` whose labels include `labels`."""
    return sum(v for (n, ls), v in samples.items()
               if n == name and set(labels.items()) <= set(ls))


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        return r.read().decode()


class Sandbox:
    def __init__(self, keep):
        self.keep = keep
        self.box = tempfile.mkdtemp(prefix="ravlin-metrics-")
        self.procs = []
        self.control = None

    def path(self, *parts):
        return os.path.join(self.box, *parts)

    def write(self, rel, data, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(p, mode)
        return p

    def start(self, name, argv, env=None):
        log = open(self.path(name + ".log"), "wb")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, **(env or {})))
        log.close()
        self.procs.append(p)
        return p

    def alive(self, proc, name):
        if proc.poll() is not None:
            fail("%s exited: %s" % (name, self.log(name)[-2000:]))
        return True

    def log(self, name):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.control:
            self.control.close()
        if self.keep:
            print("sandbox kept: " + self.box)
        else:
            shutil.rmtree(self.box, ignore_errors=True)


def findings(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def stop(proc, name):
    proc.send_signal(signal.SIGTERM)
    try:
        status = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        fail("%s still running 10 s after SIGTERM" % name)
    if status != 0:
        fail("%s exited with status %d" % (name, status))


def check_documented(samples):
    with open(os.path.join(SOURCE_DIR, "docs", "metrics.md")) as f:
        doc = f.read()
    names = sorted({n for n, _ in samples if n.startswith("ravlin_")})
    missing = [n for n in names if "`%s`" % n not in doc]
    if missing:
        fail("docs/metrics.md does not describe %s" % ", ".join(missing))
    described = set(re.findall(r"^\| `(ravlin_[a-z_]+)`", doc, re.M))
    if described != set(names):
        fail("docs/metrics.md describes %s; the programs export %s"
             % (sorted(described), names))


def run(sb, agent_bin, tripwire_bin, fetch_bin):
    t0 = int(time.time())
    textfile = sb.path("textfile")
    os.makedirs(textfile)
    os.chmod(textfile, 0o755)
    port = free_port()
    exporter = sb.start("node_exporter", [
        "prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
        "--collector.textfile.directory=" + textfile, "--web.disable-exporter-metrics",
        "--web.listen-address=127.0.0.1:%d" % port])
    wait_until("node_exporter to listen",
               lambda: sb.alive(exporter, "node_exporter") and listening(port), 30)
    sb.control = ControlServer()

    findings_path = sb.path("findings", "findings.jsonl")
    mainlog = sb.write("exim_mainlog", b"")
    exim = sb.write("bin/exim", FAKE_EXIM, 0o755)
    csf = sb.path("bin", "csf")
    shutil.copy(os.path.join(SOURCE_DIR, "tests", "fixtures", "fake-csf"), csf)
    sb.write("scan/site1/public_html/shell.php", SHELL)
    sb.write("scan/site1/public_html/index.php", b"<?php echo 'hello'; ?>\n")
    os.makedirs(sb.path("home", "site1", "public_html"))
    agent_prom = os.path.join(textfile, "ravlin_agent.prom")
    tripwire_prom = os.path.join(textfile, "ravlin_tripwire.prom")
    agent_conf = sb.write("agent.conf", "\n".join([
        "SERVER_NAME=metrics-test", "ALLOW_PATH=", "DRY_RUN=no",
        "LOAD_SOFT_CEILING=50", "LOAD_HARD_CEILING=100", "MIN_FREE_MEM_FRAC=0",
        "FINDINGS_PATH=" + findings_path,
        "MAIL_LOG_PATH=" + mainlog, "MAIL_STATE_DIR=" + sb.path("state", "mail"),
        "MAIL_POLL_SECONDS=1", "MAIL_HOURLY_THRESHOLD=5",
        "HELD_ACCOUNTS_PATH=" + sb.path("held.accounts"),
        "EXECUTOR_STATE_DIR=" + sb.path("state", "executor"), "CSF_BIN=" + csf,
        "EXECUTOR_USE_SUDO=no", "EXIM_USER=root", "EXIM_GROUP=root",
        "EXIM_BIN=" + exim, "QUEUE_POLL_SECONDS=1", "QUEUE_PER_SENDER=3",
        "BACKDOOR_ROOTS=" + sb.path("scan"), "BACKDOOR_STATE_DIR=" + sb.path("state", "backdoor"),
        "BACKDOOR_POLL_SECONDS=3600",
        "CONTROL_URL=http://127.0.0.1:%d/poll" % sb.control.port, "SERVER_ID=metrics-test",
        "HMAC_SECRET=test-secret", "COMMANDS_POLL_SECONDS=1", "FETCH_BIN=" + fetch_bin,
        "SHIELD_DISABLE_LIST=" + sb.path("shield-disabled.list"),
        "METRICS_PATH=" + agent_prom, ""]))
    tripwire_conf = sb.write("tripwire.conf", "\n".join([
        "ROOTS=" + sb.path("home", "*", "public_html"), "FINDINGS_PATH=" + findings_path,
        "SERVER_NAME=metrics-test", "ALLOW_PATH=", "DEBOUNCE_MS=200", "METRICS_PATH=" + tripwire_prom, ""]))

    agent = sb.start("agent", [agent_bin, "-config", agent_conf], {"TZ": "UTC"})
    tripwire = sb.start("tripwire", [tripwire_bin], {"RAVLIN_TRIPWIRE_CONFIG": tripwire_conf})
    for name, proc, prom in (("agent", agent, agent_prom), ("tripwire", tripwire, tripwire_prom)):
        wait_until("the %s's metrics file" % name,
                   lambda: sb.alive(proc, name) and os.path.exists(prom), DEADLINE)
        mode = os.stat(prom).st_mode & 0o777
        if mode != 0o644:
            fail("%s has mode %o, want 644 (node_exporter reads it as another user)" % (prom, mode))
    wait_until("the tripwire to start", lambda: "tripwire started" in sb.log("tripwire"), DEADLINE)

    # While both run: the files are served, each with its program's start time.
    first = parse_exposition(scrape(port))
    t1 = time.time()
    for program in ("ravlin-agent", "ravlin-tripwire"):
        started = value(first, "ravlin_start_time_seconds", program=program)
        if not t0 <= started <= t1:
            fail("%s start time %r outside [%d, %.0f]" % (program, started, t0, t1))
    expect(first, "node_textfile_scrape_error", 0)

    # The workload: a burst of five messages from one account (plus two delivery lines) and a
    # web shell written under the tripwire's watch; the queue listing and the web-root scan
    # come with the modules' first polls.
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
    lines = ["%s 1rB%03d-0001Aa-0%d <= spammer@vm U=spammer P=local S=900 T=\"offer\" "
             "from <spammer@vm> for x%d@example.net\n" % (stamp, i, i, i) for i in range(5)]
    lines += ["%s 1rB000-0001Aa-00 => x0@example.net R=dnslookup T=remote_smtp\n" % stamp,
              "%s 1rB000-0001Aa-00 Completed\n" % stamp]
    log_bytes = "".join(lines).encode()
    with open(mainlog, "ab") as f:
        f.write(log_bytes)
    # Written beside the watch and moved in: one event, so one inspection. Written in place,
    # the tripwire may see the creation after the bytes are there, read the file at once and
    # again for the close-write that follows within its window.
    os.rename(sb.write("stage/upload.php", SHELL), sb.path("home/site1/public_html/upload.php"))

    # Two "action" lines: the hold's audit, and the end of the trip's incident scan of the
    # account's web roots (the sandbox has none for "spammer").
    want = {"backdoor": 1, "mail-shield": 1, "mail-queue": 1, "action": 2, "tripwire": 1}

    def settled():
        sb.alive(agent, "agent")
        sb.alive(tripwire, "tripwire")
        got = {}
        for f in findings(findings_path):
            got[f["module"]] = got.get(f["module"], 0) + 1
        offset = open(sb.path("state", "mail", "offset")).read().strip() \
            if os.path.exists(sb.path("state", "mail", "offset")) else ""
        return got == want and offset == str(len(log_bytes)) and sb.control.requests >= 2

    wait_until("one finding from each module, the log read and two polls", settled, DEADLINE)
    stop(agent, "agent")
    stop(tripwire, "tripwire")

    # After the stop: the files end with the final counts, and node_exporter still serves them.
    text = scrape(port)
    with open(sb.path("scrape.txt"), "w") as f:
        f.write(text)
    lint = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if lint.returncode != 0 or lint.stdout.strip():
        fail("promtool check metrics: %s" % lint.stdout.decode(errors="replace"))
    s = parse_exposition(text)
    expect(s, "node_textfile_scrape_error", 0)
    for prom in (agent_prom, tripwire_prom):
        mtimes = [v for (n, ls), v in s.items() if n == "node_textfile_mtime_seconds"
                  and os.path.basename(dict(ls).get("file", "")) == os.path.basename(prom)]
        if len(mtimes) != 1 or not t0 <= mtimes[0] <= time.time():
            fail("node_textfile_mtime_seconds of %s: %r" % (prom, mtimes))

    severities = {"backdoor": "P1", "mail-shield": "P1", "mail-queue": "P2", "action": "P1",
                  "tripwire": "P1"}
    for module, severity in severities.items():
        expect(s, "ravlin_findings_total", want[module], module=module, severity=severity)
        if total(s, "ravlin_findings_total", module=module) != want[module]:
            fail("%s: findings of other severities counted" % module)
        expect(s, "ravlin_findings_emit_failures_total", 0, module=module)
    if total(s, "ravlin_findings_total", module="executor") != 0:
        fail("the executor reported that Exim cannot read the held-accounts file")
    expect(s, "ravlin_actions_total", 1, kind="mail_hold", result="applied")
    if total(s, "ravlin_actions_total") != 1:
        fail("actions other than the one hold counted")
    expect(s, "ravlin_actions_in_force", 1, kind="mail_hold")
    expect(s, "ravlin_actions_in_force", 0, kind="ip_block")

    expect(s, "ravlin_backdoor_files_inspected_total", 2)
    for program in ("ravlin-agent", "ravlin-tripwire"):
        expect(s, "ravlin_files_allowed_total", 0, program=program)  # no list in the sandbox
    scan_s = value(s, "ravlin_backdoor_scan_duration_seconds")
    if not 0 <= scan_s < DEADLINE:
        fail("scan duration %r" % scan_s)
    last_scan = value(s, "ravlin_backdoor_last_complete_scan_timestamp_seconds")
    if not t0 <= last_scan <= time.time():
        fail("last complete scan at %r, not during the test" % last_scan)
    expect(s, "ravlin_mailshield_log_lines_total", len(lines))
    expect(s, "ravlin_mailshield_log_bytes_total", len(log_bytes))
    expect(s, "ravlin_mailqueue_messages", 3)
    expect(s, "ravlin_mailqueue_frozen_messages", 1)

    # A poll cut short by the stop may or may not have reached the server; every failed poll
    # is also a warning in the agent's log.
    polls = value(s, "ravlin_commands_polls_total")
    if not sb.control.requests <= polls <= sb.control.requests + 1:
        fail("%r polls counted, the server saw %d" % (polls, sb.control.requests))
    agent_log = sb.log("agent")
    warned = sum(agent_log.count('msg="commands: %s"' % m)
                 for m in ("poll failed", "non-200", "bad response"))
    failures = value(s, "ravlin_commands_poll_failures_total")
    if failures != warned or failures < 1:
        fail("%r poll failures counted, %d warned in the log" % (failures, warned))

    for cost in ("light", "medium", "heavy"):
        if total(s, "ravlin_governor_decisions_total", program="ravlin-agent", cost=cost) < 1:
            fail("no governor decision of cost %s counted for the agent" % cost)
    for (n, ls), v in s.items():
        if n == "ravlin_governor_decisions_total" and dict(ls)["program"] == "ravlin-agent" \
                and dict(ls)["result"] != "allowed" and v != 0:
            fail("the agent's governor, with ceilings of 50 and 100, answered %r" % dict(ls))

    watches = re.search(r"msg=\"tripwire started\".* watches=(\d+)", sb.log("tripwire"))
    expect(s, "ravlin_tripwire_watches", float(watches.group(1)))
    if watches.group(1) != "1":
        fail("the tripwire watches %s directories, want 1" % watches.group(1))
    expect(s, "ravlin_tripwire_overflows_total", 0)
    expect(s, "ravlin_tripwire_inspections_total", 1)
    if total(s, "ravlin_governor_decisions_total", program="ravlin-tripwire", cost="heavy") < 1:
        fail("the tripwire's inspection asked its governor nothing")
    if total(s, "ravlin_governor_decisions_total", program="ravlin-tripwire") != total(
            s, "ravlin_governor_decisions_total", program="ravlin-tripwire", cost="heavy"):
        fail("the tripwire counted decisions for work other than its heavy inspections")
    check_documented(s)
    return len([n for n in s if n[0].startswith("ravlin_")])


def main():
    # A test runner's timeout sends SIGTERM: leave through the finally that stops the programs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    args = [a for a in sys.argv[1:] if a != "--keep"]
    if len(args) != 3:
        print(__doc__)
        sys.exit(2)
    started = time.monotonic()
    sb = Sandbox("--keep" in sys.argv)
    try:
        n = run(sb, *args)
        print("metrics test passed: %d ravlin series scraped through node_exporter (%.1f s)"
              % (n, time.monotonic() - started))
    except (LabError, Failure) as e:
        for name in ("agent", "tripwire", "node_exporter"):
            print("--- %s log:\n%s" % (name, sb.log(name)[-3000:]))
        print("FAIL: %s" % e)
        sys.exit(1)
    finally:
        sb.close()


if __name__ == "__main__":
    main()
