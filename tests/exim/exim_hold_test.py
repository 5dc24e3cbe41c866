#!/usr/bin/env python3
"""The mail hold end to end, with Debian's real Exim and the ACL statements of docs/exim-hold.md.

Exim runs as a daemon on loopback with a configuration of this test's own (`exim -C`, spool and
logs inside a sandbox directory; as root, Exim keeps its privileges for -C and reads the
held-accounts file as its own user, exactly as on a server). The agent runs in the same sandbox
with its executor and command channel; the development control server (tools/) hands it
mail_hold and mail_release commands. Checked:

- a held account's local submission is frozen, its logged-in SMTP submission deferred with 4xx;
- an account that is not held gets its mail delivered, both ways;
- after mail_release the released accounts' new mail is delivered;
- when Exim cannot search the directory of the held-accounts file, mail is delivered and Exim's
  main log has the warning naming the file; the agent's self-check (which asks Exim for its user
  and group with -bP) passes at start and, after the next write of the file, logs an ERROR line
  and writes a P1 finding.

Usage: exim_hold_test.py AGENT_BINARY SOURCE_DIR FETCH_BINARY. Needs root and exim4-daemon-light
(scripts/deps); exits 77 (skipped) when not root.
"""
import json
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

HELD_PATH_IN_DOC = "/var/ravlin/mail-held.accounts"
PASSWORD = "secret"  # every SMTP login of the test's authenticator


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def ok(msg):
    print("ok: " + msg, flush=True)


def wait_for(what, pred, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.1)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def doc_snippet(doc, name):
    """The fenced block that follows the marker <!-- exim-hold-test: NAME --> in the doc."""
    m = re.search(r"<!-- exim-hold-test: %s -->\s*```[^\n]*\n(.*?)```" % re.escape(name), doc, re.S)
    if not m:
        fail("docs/exim-hold.md has no block marked exim-hold-test: " + name)
    if HELD_PATH_IN_DOC not in m.group(1):
        fail("the %s block of docs/exim-hold.md does not use %s" % (name, HELD_PATH_IN_DOC))
    return m.group(1)


def find_exim():
    for path in ("/usr/sbin/exim4", "/usr/sbin/exim"):
        if os.access(path, os.X_OK):
            return path
    fail("Exim is not installed (scripts/deps installs exim4-daemon-light)")


class Sandbox:
    def __init__(self, agent, source, fetch):
        self.agent_bin = agent
        self.fetch_bin = fetch
        self.source = source
        self.exim = find_exim()
        self.dir = tempfile.mkdtemp(prefix="ravlin-exim-")
        os.chmod(self.dir, 0o755)  # Exim's user must reach its spool and the state below
        self.procs = []
        self.held_dir = os.path.join(self.dir, "var", "ravlin")
        self.held = os.path.join(self.held_dir, "mail-held.accounts")
        self.inbox = os.path.join(self.dir, "mail", "inbox")
        self.mainlog = os.path.join(self.dir, "log", "mainlog")
        self.next_cmd = 1

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        pid = read(self.path("exim.pid")).strip()
        if pid:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- Exim

    def start_exim(self):
        with open(os.path.join(self.source, "docs", "exim-hold.md"), encoding="utf-8") as f:
            doc = f.read()
        smtp_acl = doc_snippet(doc, "acl_smtp_mail").replace(HELD_PATH_IN_DOC, self.held)
        local_acl = doc_snippet(doc, "acl_not_smtp").replace(HELD_PATH_IN_DOC, self.held)
        self.smtp_port = free_port()
        conf = self.path("exim.conf")
        with open(conf, "w") as f:
            f.write(f"""keep_environment =
primary_hostname = ravlin-test.example
spool_directory = {self.path("spool")}
log_file_path = {self.path("log")}/%slog
log_selector = +subject
local_interfaces = 127.0.0.1
daemon_smtp_ports = {self.smtp_port}
tls_advertise_hosts =
host_lookup =
rfc1413_hosts =
acl_smtp_mail = acl_mail
acl_smtp_rcpt = acl_rcpt
acl_not_smtp = acl_not_smtp

begin acl
acl_mail:
{smtp_acl}
  accept
acl_rcpt:
  accept
acl_not_smtp:
{local_acl}
  accept

begin routers
everyone:
  driver = accept
  transport = inbox

begin transports
inbox:
  driver = appendfile
  file = {self.inbox}

begin retry
* * F,1h,10m

begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${{if eq{{$auth3}}{{{PASSWORD}}}}}
  server_set_id = $auth2
""")
        os.chmod(conf, 0o644)
        self.exim_cmd = [self.exim, "-C", conf]
        ids = subprocess.run(self.exim_cmd + ["-bP", "exim_user", "exim_group"], check=True,
                             capture_output=True, text=True).stdout
        values = dict(line.split(" = ", 1) for line in ids.splitlines())
        self.exim_user, self.exim_group = values["exim_user"], values["exim_group"]
        for d in ("spool", "log", "mail"):
            os.makedirs(self.path(d), exist_ok=True)
            shutil.chown(self.path(d), self.exim_user, self.exim_group)
        # The state directory as the package makes it: 2750, Exim's group.
        os.makedirs(self.held_dir)
        shutil.chown(self.held_dir, "root", self.exim_group)
        os.chmod(self.held_dir, 0o2750)
        # The agent runs exim through this wrapper, with the test's configuration.
        os.makedirs(self.path("bin"))
        with open(self.path("bin", "exim"), "w") as f:
            f.write('#!/bin/sh\nexec %s -C %s "$@"\n' % (self.exim, conf))
        os.chmod(self.path("bin", "exim"), 0o755)
        subprocess.run(self.exim_cmd + ["-bV"], check=True, capture_output=True)
        subprocess.run(self.exim_cmd + ["-bd", "-oP", self.path("exim.pid")], check=True,
                       stderr=subprocess.DEVNULL)
        wait_for("Exim's daemon", lambda: "daemon started" in read(self.mainlog))

    def submit_local(self, user, subject):
        """`sendmail -t` as the local user `user` (-oMt: what Exim logs as U= and sees as
        $sender_ident for a local submission)."""
        msg = "To: reader@example.net\nSubject: %s\n\nhello\n" % subject
        r = subprocess.run(self.exim_cmd + ["-oMt", user, "-odi", "-t"], input=msg, text=True,
                           capture_output=True)
        if r.returncode != 0:
            fail("local submission %r exited %d: %s" % (subject, r.returncode, r.stderr))

    def submit_smtp(self, login, subject):
        """Logs in as `login` and sends; returns the SMTP code of the refusal, or 250."""
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=20) as s:
            s.ehlo("client.example")
            s.login(login, PASSWORD)
            try:
                s.sendmail(login, ["reader@example.net"],
                           "From: %s\nSubject: %s\n\nhello\n" % (login, subject))
            except smtplib.SMTPSenderRefused as e:
                return e.smtp_code
        return 250

    def message_id(self, subject):
        for line in read(self.mainlog).splitlines():
            if " <= " in line and 'T="%s"' % subject in line:
                return line.split()[2]
        return None

    def delivered(self, subject):
        return ("Subject: %s\n" % subject) in read(self.inbox)

    def expect_delivered(self, local_user, login, tag, what):
        """A local submission of `local_user` and an SMTP one of `login`: both delivered."""
        self.submit_local(local_user, tag + " local")
        code = self.submit_smtp(login, tag + " smtp")
        if code != 250:
            fail("%s: the SMTP submission of %s got %d, want delivery" % (what, login, code))
        wait_for(what, lambda: self.delivered(tag + " local") and self.delivered(tag + " smtp"))

    def frozen(self, subject):
        mid = self.message_id(subject)
        if not mid or ("%s frozen by ACL" % mid) not in read(self.mainlog):
            return False
        queue = subprocess.run(self.exim_cmd + ["-bp"], capture_output=True, text=True).stdout
        return any(mid in line and "*** frozen ***" in line for line in queue.splitlines())

    # --- the agent and its control server

    def start_agent(self):
        control = self.path("control")
        os.makedirs(control)
        with open(os.path.join(control, "secret"), "w") as f:
            f.write("exim-test-secret")
        self.commands = os.path.join(control, "commands.jsonl")
        self.results = os.path.join(control, "results.jsonl")
        open(self.commands, "w").close()
        server = subprocess.Popen(
            [sys.executable, os.path.join(self.source, "tools", "control-server.py"),
             "--listen", "127.0.0.1:0", "--port-file", os.path.join(control, "port"),
             "--commands", self.commands, "--results", self.results,
             "--secret-file", os.path.join(control, "secret"), "--server-id", "exim-test"],
            stderr=open(os.path.join(control, "server.log"), "w"))
        self.procs.append(server)
        port = wait_for("the control server's port",
                        lambda: read(os.path.join(control, "port")).strip())
        with open(self.path("agent.conf"), "w") as f:
            f.write(f"""SERVER_NAME=exim-test
DRY_RUN=false
LOAD_SOFT_CEILING=50
LOAD_HARD_CEILING=100
MIN_FREE_MEM_FRAC=0
FINDINGS_PATH={self.path("findings", "findings.jsonl")}
MAIL_ENABLED=false
QUEUE_ENABLED=false
BACKDOOR_ENABLED=false
HELD_ACCOUNTS_PATH={self.held}
EXECUTOR_STATE_DIR={self.path("state", "executor")}
EXECUTOR_USE_SUDO=false
CSF_BIN={self.path("bin", "csf")}
EXIM_BIN={self.path("bin", "exim")}
CONTROL_URL=http://127.0.0.1:{port}/poll
SERVER_ID=exim-test
HMAC_SECRET=exim-test-secret
COMMANDS_POLL_SECONDS=1
FETCH_BIN={self.fetch_bin}
SHIELD_DISABLE_LIST={self.path("shield-disabled.list")}
""")
        self.agent_log = self.path("agent.log")
        agent = subprocess.Popen([self.agent_bin, "-config", self.path("agent.conf")],
                                 stderr=open(self.agent_log, "w"))
        self.procs.append(agent)
        wait_for("the agent's command channel",
                 lambda: "command channel started" in read(self.agent_log))

    def command(self, kind, account):
        cid = self.next_cmd
        self.next_cmd += 1
        with open(self.commands, "a") as f:
            f.write(json.dumps({"id": cid, "type": kind, "params": {"account": account}}) + "\n")

        def result():
            for line in read(self.results).splitlines():
                r = json.loads(line)
                if r.get("id") == cid:
                    return r
            return None
        r = wait_for("the result of %s %s" % (kind, account), result)
        if r.get("state") != "done":
            fail("%s %s failed: %s" % (kind, account, r))

    def held_accounts(self):
        return read(self.held).split()

    def set_holds(self, kind, accounts):
        """mail_hold or mail_release for each account, then waits until the file shows it."""
        for account in accounts:
            self.command(kind, account)
        want = sorted(accounts) if kind == "mail_hold" else []
        wait_for("the held-accounts file after " + kind, lambda: self.held_accounts() == want)

    def findings(self):
        text = read(self.path("findings", "findings.jsonl"))
        return [json.loads(line) for line in text.splitlines()]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        print("exim_hold_test: needs root (Exim keeps its privileges with -C only for root); "
              "skipped")
        sys.exit(77)
    box = Sandbox(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]),
                  os.path.abspath(sys.argv[3]))
    try:
        box.start_exim()
        box.start_agent()
        ok("Exim %s runs as %s:%s with the statements of docs/exim-hold.md"
           % (box.exim, box.exim_user, box.exim_group))
        if "hold check passed" not in read(box.agent_log):
            fail("the agent's hold self-check did not pass at start:\n" + read(box.agent_log))
        ok("the agent's self-check at start: Exim can read the held-accounts file")

        box.set_holds("mail_hold", ["site1", "box@example.com"])

        box.submit_local("site1", "held local")
        if not box.frozen("held local"):
            fail("the held account's local submission is not frozen:\n" + read(box.mainlog))
        ok("a held account's local submission is frozen")
        code = box.submit_smtp("box@example.com", "held smtp")
        if not 400 <= code < 500:
            fail("the held account's SMTP submission got %d, want 4xx" % code)
        ok("a held account's SMTP submission is deferred with %d" % code)

        box.expect_delivered("site2", "other@example.com", "free", "delivery, not held")
        ok("accounts that are not held get their mail delivered")
        if box.delivered("held local") or box.delivered("held smtp"):
            fail("held mail was delivered")

        box.set_holds("mail_release", ["site1", "box@example.com"])
        box.expect_delivered("site1", "box@example.com", "released", "delivery after mail_release")
        ok("after mail_release new mail of both accounts is delivered")
        if not box.frozen("held local"):
            fail("the message frozen during the hold was thawed")
        ok("mail frozen during the hold stays frozen")

        # The fault of a non-cPanel server: Exim's group cannot search the directory. The agent
        # says so when it writes the file.
        os.chmod(box.held_dir, 0o2700)
        box.set_holds("mail_hold", ["site1", "box@example.com"])
        wait_for("the agent's ERROR line",
                 lambda: "executor: holds cannot take effect" in read(box.agent_log))
        reports = [f for f in box.findings() if f.get("metric") == "hold_ineffective"]
        if (not reports or reports[0]["severity"] != "P1"
                or box.held_dir not in reports[0]["reason"]):
            fail("want a P1 hold_ineffective finding naming %s, got %r" % (box.held_dir, reports))
        ok("the agent reports a P1 finding: " + reports[0]["subject"])
        box.expect_delivered("site1", "box@example.com", "unreadable", "delivery, file unreadable")
        warning = "Warning: ravlin: Exim cannot read %s" % box.held
        count = read(box.mainlog).count(warning)
        if count != 2:
            fail("want the warning %r once per message, found %d:\n%s"
                 % (warning, count, read(box.mainlog)))
        ok("with an unreadable file mail is delivered and Exim logs: %s" % warning)
    finally:
        box.close()
    print("exim hold test: all checks passed")


if __name__ == "__main__":
    main()
