#!/usr/bin/env python3
"""Kills ravlin-agent with SIGKILL at random moments under a steady workload and checks, after
every kill, that everything it keeps on disk is whole and consistent:

- every findings line is a complete JSON object (no torn line);
- every state file parses (mail-shield offset and state, executor active actions, scan state);
- the held-accounts file is sorted, without duplicates, and every held account has a stored
  action that will release it (no hold is forgotten);
- no arrival line is processed again once its offset was saved: each account sends exactly one
  burst, so a finding for a burst that lies wholly before the saved offset can only come from a
  line read twice;
- finally, left running, the agent reverts every hold it ever applied.

Usage: crash_test.py AGENT_BINARY [ROUNDS]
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

HOLD_SECONDS = 2
BURST = 3  # arrival lines per account: exactly the hourly threshold
MAX_BURSTS = 250


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


class Workload:
    """Appends one burst of arrival lines per account to the Exim log, and plants web shells."""

    def __init__(self, box):
        self.box = box
        self.log = os.path.join(box, "exim_mainlog")
        self.bursts = []  # (account, start offset, end offset)
        self.lock = threading.Lock()
        self.stop = False
        self.n = 0
        open(self.log, "w").close()

    def line(self, acct, i):
        ts = time.strftime("%Y-%m-%d %H:%M:%S")
        mid = "1t%04dX-%06d-%02d" % (self.n % 10000, self.n, i)
        return ('%s %s <= %s@example.com H=(box) [192.0.2.%d]:4711 P=esmtpa A=dovecot_login:%s '
                'S=%d T="hello \\"there\\" %d" for rcpt%d@example.net\n'
                % (ts, mid, acct, self.n % 250, acct, 1000 + i, i, i))

    def burst(self):
        acct = "acct%05d" % self.n
        text = "".join(self.line(acct, i) for i in range(BURST))
        # Noise that is not an arrival: deliveries and completions.
        text += "%s 1t0000X-000000-00 => x@example.net R=dnslookup T=remote_smtp\n" % time.strftime(
            "%Y-%m-%d %H:%M:%S")
        with self.lock:
            start = os.path.getsize(self.log)
            with open(self.log, "a") as f:
                f.write(text)
            end = start + len(text.encode())
            self.bursts.append((acct, start, end))
        self.n += 1

    def shell(self):
        d = os.path.join(self.box, "home", "site%d" % (self.n % 5), "public_html")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "s%d.php" % self.n), "w") as f:
            f.write("<?php eval(base64_decode($_POST['x'])); // %d\n" % self.n)

    def run(self):
        # A steady trickle: a few trips a second, each a hold with its audit and file writes.
        while not self.stop and self.n < MAX_BURSTS:
            self.burst()
            if self.n % 7 == 0:
                self.shell()
            time.sleep(0.1)


def write_config(box, agent_conf):
    with open(os.path.join(box, "bin", "csf"), "w") as f:
        f.write('#!/bin/sh\necho "$@" >> "%s/csf.calls"\nexit 0\n' % box)
    with open(os.path.join(box, "bin", "exim"), "w") as f:
        f.write("#!/bin/sh\ncat <<'Q'\n"
                " 2h  2.1K 1xcMQ3-0001Bk-2W <spammer@example.com>\n"
                "          victim@example.net\n\n"
                "Q\n")
    for p in ("csf", "exim"):
        os.chmod(os.path.join(box, "bin", p), 0o755)
    with open(agent_conf, "w") as f:
        f.write("\n".join([
            "SERVER_NAME=crash-test",
            "DRY_RUN=false",
            "SAMPLE_SECONDS=1",
            "LOAD_SOFT_CEILING=1000",
            "LOAD_HARD_CEILING=2000",
            "MIN_FREE_MEM_FRAC=0",
            "FINDINGS_PATH=%s/findings/findings.jsonl" % box,
            "CONTROL_SOCKET=%s/run/agent.sock" % box,
            "MAIL_LOG_PATH=%s/exim_mainlog" % box,
            "MAIL_STATE_DIR=%s/state/mail" % box,
            "MAIL_POLL_SECONDS=1",
            "MAIL_HOURLY_THRESHOLD=%d" % BURST,
            "MAIL_COLDSTART_TRIGGER=100000",
            "MAIL_UNIQUE_RCPT_THRESHOLD=100000",
            "MAIL_HOLD_SECONDS=%d" % HOLD_SECONDS,
            "HELD_ACCOUNTS_PATH=%s/mail-held.accounts" % box,
            "EXECUTOR_STATE_DIR=%s/state/executor" % box,
            "EXECUTOR_POLL_SECONDS=1",
            "EXECUTOR_USE_SUDO=false",
            "CSF_BIN=%s/bin/csf" % box,
            "EXIM_BIN=%s/bin/exim" % box,
            "QUEUE_POLL_SECONDS=1",
            "QUEUE_PER_SENDER=1",
            "BACKDOOR_ROOTS=%s/home" % box,
            "BACKDOOR_POLL_SECONDS=1",
            "BACKDOOR_STATE_DIR=%s/state/backdoor" % box,
            "SHIELD_DISABLE_LIST=%s/shield-disabled.list" % box,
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


def check_files(box):
    """Every file parses and the held accounts all have a stored action."""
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
    held_raw = read(os.path.join(box, "mail-held.accounts")) or b""
    if held_raw and not held_raw.endswith(b"\n"):
        fail("held-accounts file ends inside a line")
    held = held_raw.decode().splitlines()
    if held != sorted(set(held)):
        fail("held-accounts file is not sorted and unique: %r" % held)
    stored = {a.get("target") for a in active if isinstance(a, dict) and a.get("kind") == "mail_hold"}
    for acct in held:
        if acct not in stored:
            fail("account %s is held but no stored action will release it" % acct)
    return offset, held, active


def main():
    agent = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rng = random.Random(int(os.environ.get("CRASH_SEED", "1")))
    box = tempfile.mkdtemp(prefix="ravlin-crash-")
    os.makedirs(os.path.join(box, "bin"))
    os.makedirs(os.path.join(box, "home"))
    conf = os.path.join(box, "agent.conf")
    write_config(box, conf)
    work = Workload(box)
    feeder = threading.Thread(target=work.run, daemon=True)
    feeder.start()
    seen_findings = 0
    try:
        for r in range(rounds):
            with open(os.path.join(box, "agent.log"), "ab") as log:
                p = subprocess.Popen([agent, "-config", conf], stderr=log)
            time.sleep(rng.uniform(0.2, 2.0))
            p.send_signal(signal.SIGKILL)
            p.wait()
            offset, held, active = check_files(box)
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
                        fail("round %d: %s reported again although its lines were before the "
                             "saved offset %d" % (r, f["account"], prev_offset))
            prev_offset = offset
            print("round %2d: offset %8d, %3d findings so far, %2d held, %2d stored actions"
                  % (r, offset, seen_findings, len(held), len(active)))
        work.stop = True
        feeder.join()
        # Left running, every hold is released once its time is up.
        with open(os.path.join(box, "agent.log"), "ab") as log:
            p = subprocess.Popen([agent, "-config", conf], stderr=log)
        deadline = time.time() + 90
        while time.time() < deadline:
            time.sleep(0.5)
            _, held, active = check_files(box)
            holds = [a for a in active if isinstance(a, dict) and a.get("kind") == "mail_hold"]
            if not held and not holds and p.poll() is None:
                break
        p.send_signal(signal.SIGTERM)
        if p.wait(timeout=5) != 0:
            fail("agent did not exit 0 on SIGTERM")
        _, held, active = check_files(box)
        if held or any(isinstance(a, dict) and a.get("kind") == "mail_hold" for a in active):
            fail("holds left after every lifetime passed: held=%r stored=%d" % (held, len(active)))
        audits = [f for f in findings(box) if f.get("module") == "action"]
        applied = sum(1 for f in audits if f.get("state") == "applied")
        reverted = sum(1 for f in audits if f.get("state") == "reverted")
        mail = sum(1 for f in findings(box) if f.get("module") == "mail-shield")
        if applied == 0 or mail == 0:
            fail("the workload produced no holds (mail findings %d, applied %d)" % (mail, applied))
        print("crash test passed: %d kills, %d bursts, %d mail findings, %d holds applied, "
              "%d reverted, all state files whole" % (rounds, len(work.bursts), mail, applied,
                                                      reverted))
    finally:
        work.stop = True
        if os.environ.get("CRASH_KEEP"):
            print("sandbox kept: " + box)
        else:
            shutil.rmtree(box, ignore_errors=True)


if __name__ == "__main__":
    main()
