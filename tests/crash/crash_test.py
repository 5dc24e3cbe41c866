#!/usr/bin/env python3
"""Kills ravlin-agent with SIGKILL at random moments under a steady workload and checks, after
every kill, that everything it keeps on disk is whole and consistent.

The workload: arrival lines for one-off accounts (each bursts once) and for a few hot accounts
that burst again and again (so their automatic holds overlap, expire and come back); operator
commands through the development control server that hold and release the hot accounts and
block and unblock a few addresses on top of that; web shells for the scan. CSF is the shared fake
in its slow mode, so many kills land while a CSF command runs.

After every kill:
- every findings line is a complete JSON object (no torn line);
- every state file parses (mail-shield offset and state, executor active actions, scan state);
- the held-accounts file is sorted, without duplicates, and every held account has a stored
  action that will release it; every denied address has a stored block (nothing is held or
  blocked that nothing will lift);
- the agent restarted with nothing but its executor finds every stored hold still in force in
  the held-accounts file (no account is released while an action for it is active);
- no arrival line is processed again once its offset was saved: each one-off account bursts
  once, so a finding for a burst wholly before the saved offset can only come from a re-read;
- no action is audited as ended ("reverted") twice.
Finally, left running with every hot account released and every address unblocked, the agent
ends up holding and blocking nothing.

Usage: crash_test.py AGENT_BINARY [KILLS]
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

HOLD_SECONDS = 2
BURST = 3  # arrival lines per burst: exactly the hourly threshold
HOT = ["hot%d" % i for i in range(4)]
IPS = ["198.51.100.%d" % i for i in range(1, 4)]
SECRET = "crash-test-secret"
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


class Workload:
    """Appends bursts to the Exim log, operator commands to the control server's file, and plants
    web shells."""

    def __init__(self, box):
        self.box = box
        self.log = os.path.join(box, "exim_mainlog")
        self.commands = os.path.join(box, "control", "commands.jsonl")
        self.bursts = []  # (one-off account, start offset, end offset)
        self.lock = threading.Lock()
        self.stop = False
        self.n = 0
        self.cmd_id = 0
        self.rng = random.Random(7)
        open(self.log, "w").close()
        open(self.commands, "w").close()

    def line(self, acct, i):
        ts = time.strftime("%Y-%m-%d %H:%M:%S")
        mid = "1t%04dX-%06d-%02d" % (self.n % 10000, self.n, i)
        return ('%s %s <= %s@example.com H=(box) [192.0.2.%d]:4711 P=esmtpa A=dovecot_login:%s '
                'S=%d T="hello \\"there\\" %d" for rcpt%d@example.net\n'
                % (ts, mid, acct, self.n % 250, acct, 1000 + i, i, i))

    def burst(self, acct, one_off):
        text = "".join(self.line(acct, i) for i in range(BURST))
        # Noise that is not an arrival: deliveries and completions.
        text += "%s 1t0000X-000000-00 => x@example.net R=dnslookup T=remote_smtp\n" % time.strftime(
            "%Y-%m-%d %H:%M:%S")
        with self.lock:
            start = os.path.getsize(self.log)
            with open(self.log, "a") as f:
                f.write(text)
            if one_off:
                self.bursts.append((acct, start, start + len(text.encode())))
        self.n += 1

    def command(self, kind, **params):
        self.cmd_id += 1
        with open(self.commands, "a") as f:
            f.write(json.dumps({"id": self.cmd_id, "type": kind, "params": params}) + "\n")

    def operator(self):
        r = self.rng.random()
        if r < 0.35:
            self.command("mail_hold", account=self.rng.choice(HOT))
        elif r < 0.6:
            self.command("mail_release", account=self.rng.choice(HOT))
        elif r < 0.8:
            self.command("ip_block", ip=self.rng.choice(IPS), reason="crash test %d" % self.cmd_id,
                         permanent=self.rng.random() < 0.3)
        else:
            self.command("ip_unblock", ip=self.rng.choice(IPS))

    def shell(self):
        d = os.path.join(self.box, "home", "site%d" % (self.n % 5), "public_html")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "s%d.php" % self.n), "w") as f:
            f.write("<?php eval(base64_decode($_POST['x'])); // %d\n" % self.n)

    def run(self):
        # A steady trickle: a few trips a second, each a hold with its audit and file writes.
        while not self.stop:
            self.burst("acct%05d" % self.n, True)
            if self.n % 4 == 0:
                self.burst(self.rng.choice(HOT), False)
            if self.n % 3 == 0:
                self.operator()
            if self.n % 14 == 0:
                self.shell()
            time.sleep(0.1)

    def finish(self):
        """Releases and unblocks everything the operator could have left in force."""
        for acct in HOT:
            self.command("mail_release", account=acct)
        for ip in IPS:
            self.command("ip_unblock", ip=ip)


def write_config(box, port, fetch):
    bin_dir = os.path.join(box, "bin")
    shutil.copy(os.path.join(SOURCE, "tests", "fixtures", "fake-csf"), os.path.join(bin_dir, "csf"))
    with open(os.path.join(bin_dir, "fake-csf.mode"), "w") as f:
        f.write("slow 0.4\n")
    with open(os.path.join(bin_dir, "exim"), "w") as f:
        f.write("#!/bin/sh\ncat <<'Q'\n"
                " 2h  2.1K 1xcMQ3-0001Bk-2W <spammer@example.com>\n"
                "          victim@example.net\n\n"
                "Q\n")
    for p in ("csf", "exim"):
        os.chmod(os.path.join(bin_dir, p), 0o755)
    common = [
        "SERVER_NAME=crash-test", "ALLOW_PATH=",
        "DRY_RUN=false",
        "SAMPLE_SECONDS=1",
        "LOAD_SOFT_CEILING=1000",
        "LOAD_HARD_CEILING=2000",
        "MIN_FREE_MEM_FRAC=0",
        "FINDINGS_PATH=%s/findings/findings.jsonl" % box,
        "CONTROL_SOCKET=%s/run/agent.sock" % box,
        "MAIL_LOG_PATH=%s/exim_mainlog" % box,
        "MAIL_STATE_DIR=%s/state/mail" % box,
        "HELD_ACCOUNTS_PATH=%s/mail-held.accounts" % box,
        "EXECUTOR_STATE_DIR=%s/state/executor" % box,
        "EXECUTOR_USE_SUDO=false",
        "CSF_BIN=%s/csf" % bin_dir,
        "EXIM_BIN=%s/exim" % bin_dir,
        "BACKDOOR_ROOTS=%s/home" % box,
        "BACKDOOR_STATE_DIR=%s/state/backdoor" % box,
        "SHIELD_DISABLE_LIST=%s/shield-disabled.list" % box,
    ]
    with open(os.path.join(box, "agent.conf"), "w") as f:
        f.write("\n".join(common + [
            "MAIL_POLL_SECONDS=1",
            "MAIL_HOURLY_THRESHOLD=%d" % BURST,
            "MAIL_COLDSTART_TRIGGER=100000",
            "MAIL_UNIQUE_RCPT_THRESHOLD=100000",
            "MAIL_HOLD_SECONDS=%d" % HOLD_SECONDS,
            "MAIL_COOLDOWN_MINUTES=0",
            "EXECUTOR_POLL_SECONDS=1",
            "QUEUE_POLL_SECONDS=1",
            "QUEUE_PER_SENDER=1",
            "BACKDOOR_POLL_SECONDS=1",
            "CONTROL_URL=http://127.0.0.1:%d/poll" % port,
            "SERVER_ID=crash-test",
            "HMAC_SECRET=" + SECRET,
            "COMMANDS_POLL_SECONDS=1",
            "FETCH_BIN=" + fetch,
        ]) + "\n")
    # The executor alone, its expiry check far away: what it restores at start stays to be seen.
    with open(os.path.join(box, "executor-only.conf"), "w") as f:
        f.write("\n".join(common + [
            "MAIL_ENABLED=false",
            "QUEUE_ENABLED=false",
            "BACKDOOR_ENABLED=false",
            "EXECUTOR_POLL_SECONDS=3600",
        ]) + "\n")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def parse_json(path, kind):
    data = read(path)
    if data is None:
        return None
    try:
        v = json.loads(data)
    except ValueError as e:
        fail("%s does not parse: %s: %r" % (path, e, data[:200]))
    if not isinstance(v, kind):
        fail("%s is not a JSON %s" % (path, kind.__name__))
    return v


def findings(box):
    data = read(os.path.join(box, "findings", "findings.jsonl")) or b""
    if data and not data.endswith(b"\n"):
        fail("findings file ends inside a line")
    out = []
    for n, line in enumerate(data.splitlines(), 1):
        try:
            out.append(json.loads(line))
        except ValueError:
            fail("findings line %d is torn: %r" % (n, line[:200]))
    return out


def revert_time(action):
    text = action.get("revert_at", "")
    if text.startswith("0001-01-01"):
        return None
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def check_files(box, running=False):
    """Every file parses; nothing is held or blocked without a stored action. With the agent
    `running`, the two files are read at different moments, so only their form is checked."""
    off = read(os.path.join(box, "state", "mail", "offset"))
    offset = 0
    if off is not None:
        try:
            offset = int(off.strip())
        except ValueError:
            fail("offset file is not a number: %r" % off)
    parse_json(os.path.join(box, "state", "mail", "state.json"), dict)
    parse_json(os.path.join(box, "state", "backdoor", "state.json"), dict)
    active = parse_json(os.path.join(box, "state", "executor", "active.json"), list) or []
    active = [a for a in active if isinstance(a, dict)]
    held_raw = read(os.path.join(box, "mail-held.accounts")) or b""
    if held_raw and not held_raw.endswith(b"\n"):
        fail("held-accounts file ends inside a line")
    held = held_raw.decode().splitlines()
    if held != sorted(set(held)):
        fail("held-accounts file is not sorted and unique: %r" % held)
    stored = {a.get("target") for a in active if a.get("kind") == "mail_hold"}
    for acct in held:
        if not running and acct not in stored:
            fail("account %s is held but no stored action will release it" % acct)
    denied = [l.split(" ")[0] for l in
              (read(os.path.join(box, "bin", "fake-csf.deny")) or b"").decode().splitlines() if l]
    blocks = {a.get("target") for a in active if a.get("kind") == "ip_block"}
    return offset, held, active, denied, blocks


def wait_for(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def check_restored(agent, box):
    """Restarted with the executor alone: every stored hold still in force is in the file."""
    log = os.path.join(box, "executor-only.log")
    open(log, "w").close()
    started = time.time()
    with open(log, "ab") as out:
        p = subprocess.Popen([agent, "-config", os.path.join(box, "executor-only.conf")], stderr=out)
    if not wait_for(lambda: b"executor started" in (read(log) or b""), 10):
        p.kill()
        fail("the executor did not start: %r" % read(log))
    _, held, active, _, _ = check_files(box)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=10)
    for a in active:
        if a.get("kind") != "mail_hold":
            continue
        due = revert_time(a)
        if (due is None or due > started + 1) and a.get("target") not in held:
            fail("account %s is not held although action %s is in force" % (a["target"], a["id"]))


def check_audits(box):
    """No action ends twice. An action is known by its identifier (kind, target, second of the
    request) and its reason; one that ends again must have been applied again in between (an
    identifier and reason can recur within a second). A kill may lose an "applied" audit, never
    add an end."""
    last, ended = {}, 0
    for f in findings(box):
        if f.get("module") != "action" or f.get("state") == "scanned":
            continue  # the end of a trip's incident scan: no action of its own
        state = f.get("state")
        key = (f["action_id"], f.get("subject", "").split(": ", 1)[-1])
        if state == "applied":
            last[key] = "applied"
        elif state == "reverted":
            ended += 1
            if last.get(key) == "reverted":
                fail("action %s (%s) ended twice: %s" % (key[0], key[1], f.get("note")))
            last[key] = "reverted"
    return ended


def orphan_blocks_settle(box):
    """A CSF command killed with the agent may still finish after it: an address denied with no
    stored block must not stay so once every CSF child has ended."""
    _, _, _, denied, blocks = check_files(box)
    return all(ip in blocks for ip in denied)


def main():
    agent = sys.argv[1]
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    # The command channel polls through the fetch program beside the agent in the build tree.
    fetch = sys.argv[3] if len(sys.argv) > 3 else os.path.join(
        os.path.dirname(os.path.dirname(agent)), "ravlin-fetch", "ravlin-fetch")
    rng = random.Random(int(os.environ.get("CRASH_SEED", "1")))
    box = tempfile.mkdtemp(prefix="ravlin-crash-")
    os.makedirs(os.path.join(box, "bin"))
    os.makedirs(os.path.join(box, "home"))
    os.makedirs(os.path.join(box, "control"))
    with open(os.path.join(box, "control", "secret"), "w") as f:
        f.write(SECRET)
    began = time.time()
    work = Workload(box)
    server_log = open(os.path.join(box, "control", "server.log"), "wb")
    server = subprocess.Popen(
        [sys.executable, os.path.join(SOURCE, "tools", "control-server.py"), "--listen",
         "127.0.0.1:0", "--port-file", os.path.join(box, "control", "port"), "--commands",
         work.commands, "--results", os.path.join(box, "control", "results.jsonl"),
         "--secret-file", os.path.join(box, "control", "secret"), "--server-id", "crash-test"],
        stderr=server_log)
    seen_findings = 0
    p = None
    try:
        if not wait_for(lambda: (read(os.path.join(box, "control", "port")) or b"").endswith(b"\n"),
                        10):
            fail("control server did not start")
        write_config(box, int(read(os.path.join(box, "control", "port"))), fetch)
        feeder = threading.Thread(target=work.run, daemon=True)
        feeder.start()
        prev_offset = 0
        for r in range(kills):
            with open(os.path.join(box, "agent.log"), "ab") as log:
                p = subprocess.Popen([agent, "-config", os.path.join(box, "agent.conf")],
                                     stderr=log)
            time.sleep(rng.uniform(0.2, 1.5))
            p.send_signal(signal.SIGKILL)
            p.wait()
            offset, held, active, denied, blocks = check_files(box)
            # A CSF child outlives the agent for up to its 0.4 s: let it finish first.
            if not wait_for(lambda: orphan_blocks_settle(box), 3):
                fail("address denied but no stored block will lift it: %r vs %r"
                     % (check_files(box)[3], sorted(check_files(box)[4])))
            all_f = findings(box)
            new = all_f[seen_findings:]
            seen_findings = len(all_f)
            # A burst that lay wholly before the offset saved at the previous kill must not
            # produce a finding in this run.
            if r > 0:
                with work.lock:
                    before = {a for a, s, e in work.bursts if e <= prev_offset}
                for f in new:
                    if f.get("module") == "mail-shield" and f.get("account") in before:
                        fail("kill %d: %s reported again although its lines were before the "
                             "saved offset %d" % (r, f["account"], prev_offset))
            prev_offset = offset
            check_restored(agent, box)
            ended = check_audits(box)
            print("kill %3d: offset %8d, %4d findings, %d held, %2d stored, %d denied, "
                  "%3d ended" % (r, offset, seen_findings, len(held), len(active), len(denied),
                                 ended))
        work.stop = True
        feeder.join()
        # Left running: operator holds of the hot accounts with automatic holds on top, whose
        # expiry must leave the accounts held; then every release, and nothing stays in force.
        for acct in HOT:
            work.command("mail_hold", account=acct)
        with open(os.path.join(box, "agent.log"), "ab") as log:
            p = subprocess.Popen([agent, "-config", os.path.join(box, "agent.conf")], stderr=log)
        time.sleep(2)
        for acct in HOT:
            work.burst(acct, False)
        time.sleep(HOLD_SECONDS + 3)
        work.finish()

        def idle():
            _, held, active, denied, _ = check_files(box, running=True)
            return not held and not active and not denied and p.poll() is None

        settled = wait_for(idle, 90)
        p.send_signal(signal.SIGTERM)
        if p.wait(timeout=10) != 0:
            fail("agent did not exit 0 on SIGTERM")
        _, held, active, denied, _ = check_files(box)
        if not settled:
            fail("left in force after every release and lifetime: held=%r stored=%d denied=%r"
                 % (held, len(active), denied))
        ended = check_audits(box)
        audits = [f for f in findings(box) if f.get("module") == "action"]
        applied = sum(1 for f in audits if f.get("state") == "applied")
        released = sum(1 for f in audits if f.get("note") == "released by operator")
        kept = sum(1 for f in audits if f.get("note", "").startswith("expired; target kept"))
        mail = sum(1 for f in findings(box) if f.get("module") == "mail-shield")
        if applied == 0 or mail == 0 or released == 0 or kept == 0:
            fail("the workload did not reach every case (mail findings %d, applied %d, released "
                 "%d, overlapping expiries %d)" % (mail, applied, released, kept))
        print("crash test passed: %d kills in %.0f s, %d bursts, %d mail findings, %d applied, "
              "%d ended (%d released by the operator, %d expired under another action), all "
              "state files whole" % (kills, time.time() - began, len(work.bursts), mail, applied,
                                     ended, released, kept))
    finally:
        work.stop = True
        if p is not None and p.poll() is None:
            p.kill()  # a failed check must not leave an agent holding the test's output open
            p.wait()
        server.kill()
        server.wait()
        if os.environ.get("CRASH_KEEP"):
            print("sandbox kept: " + box)
        else:
            shutil.rmtree(box, ignore_errors=True)


if __name__ == "__main__":
    main()
