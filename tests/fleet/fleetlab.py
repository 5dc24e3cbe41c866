"""A fleet pipeline in a sandbox directory: a PostgreSQL server on a Unix socket, a central
rsyslog receiving RELP over TLS on loopback, and collector rsyslogs following findings files,
each run from the configurations in packaging/fleet with the sandbox's paths put in. Nothing
outside the sandbox is read or written, and no system service is used.

Used by the pipeline test and by the fleet simulation (scripts/fleet-sim).
"""
import glob
import hashlib
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SOURCE_DIR = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
FLEET_DIR = os.path.join(SOURCE_DIR, "packaging", "fleet")

# Names in the shipped configurations that a sandbox replaces.
FINDINGS_PATH = "/var/ravlin/findings/findings.jsonl"
CERT_DIR = "/etc/ravlin/fleet/"
CENTRAL_NAME = "central.example.net"
SERVER_DOMAIN = "servers.example.net"
RELP_PORT = 'port="2514"'
HEARTBEAT = 'interval="30"'
PG_SOCKET_DIR = "host=/var/run/postgresql"  # in a URI query


class LabError(Exception):
    pass


def line_key(line):
    """The key that identifies one findings line: SHA-256 of its bytes without the line feed."""
    return hashlib.sha256(line).hexdigest()


def wait_until(what, check, timeout, interval=0.05):
    """Polls `check` until it returns a true value; raises LabError naming `what` at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise LabError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on loopback `port`, seen in /proc rather than by connecting:
    a bare connection would show up in the listener's log as a failed TLS handshake."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except FileNotFoundError:
            pass
    return False


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if p.returncode != 0:
        raise LabError("%s failed (%d): %s" % (cmd[0], p.returncode, p.stdout.decode(errors="replace")))
    return p.stdout


def append_line(path, line):
    """Appends one line the way both programs do: one write on a file opened for appending."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o640)
    try:
        os.write(fd, line + b"\n")
    finally:
        os.close(fd)


def rotate(path):
    """What the shipped logrotate rule does to the findings file: .1 becomes .2, the file .1."""
    if os.path.exists(path + ".1"):
        os.rename(path + ".1", path + ".2")
    os.rename(path, path + ".1")


class Certs:
    """A certificate authority, and for each host a directory laid out like /etc/ravlin/fleet:
    the authority's certificate, and the host's key and certificate, made with openssl."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.ca_key = os.path.join(directory, "ca.key")
        self.ca = os.path.join(directory, "ca.pem")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", self.ca_key, "-out", self.ca, "-days", "2",
             "-subj", "/CN=ravlin test fleet CA"])

    def host_dir(self, directory, name, stem):
        """Fills `directory` with ca.pem, <stem>.key and <stem>.pem for host `name`."""
        os.makedirs(directory, exist_ok=True)
        shutil.copy(self.ca, os.path.join(directory, "ca.pem"))
        key = os.path.join(directory, stem + ".key")
        csr = os.path.join(directory, stem + ".csr")
        ext = os.path.join(directory, stem + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth,clientAuth\n" % name)
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=" + name])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
             "-CAcreateserial", "-out", os.path.join(directory, stem + ".pem"), "-days", "2",
             "-extfile", ext])
        return directory


class Postgres:
    """A PostgreSQL server of its own, reachable only through a socket in the sandbox. PostgreSQL
    refuses to run as root, so as root the server runs as the postgres account."""

    def __init__(self, directory, settings=()):
        self.dir = directory
        self.data = os.path.join(directory, "data")
        self.port = free_port()
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                      key=lambda p: int(p.split("/")[4]))
        if not bins:
            raise LabError("postgres: initdb not found (install postgresql: scripts/deps)")
        self.bin = os.path.dirname(bins[-1])
        os.makedirs(directory, mode=0o700)
        self.as_user = []
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(directory, pw.pw_uid, pw.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
            d = os.path.dirname(directory)
            while d != "/":
                if not os.stat(d).st_mode & 0o001:
                    raise LabError("postgres: the postgres account cannot reach %s; set TMPDIR "
                                   "to a directory it can reach" % d)
                d = os.path.dirname(d)
        run(self.as_user + [os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "postgres",
                            "-E", "UTF8", "--locale=C.UTF-8", "--auth-local=trust",
                            "--auth-host=reject"])
        conf = ["listen_addresses = ''", "unix_socket_directories = '%s'" % directory,
                "port = %d" % self.port, "track_functions = 'pl'", "timezone = 'UTC'"] + list(settings)
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            f.write("\n".join(conf) + "\n")
        # The ingest role signs in with a password, the way the shipped configuration does.
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write("local ravlin ravlin_ingest scram-sha-256\nlocal all postgres trust\n")
        self.start()

    def start(self):
        run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-t", "60",
                            "-l", os.path.join(self.dir, "server.log"), "start"])

    def stop(self):
        subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w",
                                       "-m", "fast", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def psql(self, sql, db="ravlin", user="postgres", stdin=None):
        """Runs `sql` (or the file on stdin) and returns the rows, fields split on a unit
        separator, so that no text a line holds can be mistaken for one."""
        cmd = [os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-F", "\x1f",
               "-v", "ON_ERROR_STOP=1", "-h", self.dir, "-p", str(self.port), "-U", user, "-d", db]
        if sql is not None:
            cmd += ["-c", sql]
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise LabError("psql: %s" % p.stderr.decode(errors="replace").strip())
        out = p.stdout.decode()
        return [row.split("\x1f") for row in out.split("\n") if row != ""]

    def scalar(self, sql, **kw):
        rows = self.psql(sql, **kw)
        return rows[0][0] if rows else None

    def install_schema(self, password):
        self.psql("CREATE DATABASE ravlin", db="postgres")
        with open(os.path.join(FLEET_DIR, "schema.sql"), "rb") as f:
            self.psql(None, stdin=f.read())
        self.psql("ALTER ROLE ravlin_ingest PASSWORD '%s'" % password)


class Rsyslog:
    """One rsyslogd in the foreground, with a main configuration of its own that sets the work
    directory, keeps rsyslog's own messages in a file and includes `dropin`."""

    def __init__(self, name, directory, dropin_text):
        self.name = name
        self.dir = directory
        self.spool = os.path.join(directory, "spool")
        os.makedirs(self.spool, exist_ok=True)
        self.log = os.path.join(directory, "rsyslog.log")
        dropin = os.path.join(directory, "60-ravlin.conf")
        with open(dropin, "w") as f:
            f.write(dropin_text)
        self.conf = os.path.join(directory, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write('global(workDirectory="%s")\n'
                    'module(load="impstats" interval="1" format="json" log.syslog="off" '
                    'log.file="%s")\n'
                    'include(file="%s")\n'
                    '*.* action(type="omfile" file="%s")\n'
                    % (self.spool, os.path.join(directory, "stats.log"), dropin, self.log))
        self.proc = None
        run(["rsyslogd", "-N1", "-f", self.conf])

    def start(self):
        err = open(os.path.join(self.dir, "stderr.log"), "ab")
        env = dict(os.environ)
        if os.environ.get("FLEET_DEBUG") == self.name:
            env.update(RSYSLOG_DEBUG="Debug NoStdOut",
                       RSYSLOG_DEBUGLOG=os.path.join(self.dir, "debug.log"))
        self.proc = subprocess.Popen(["rsyslogd", "-n", "-f", self.conf, "-i",
                                      os.path.join(self.dir, "rsyslogd.pid")],
                                     stdout=err, stderr=err, stdin=subprocess.DEVNULL, env=env)
        err.close()

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def messages(self):
        text = ""
        for name in ("stderr.log", "rsyslog.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text


def fleet_file(name):
    with open(os.path.join(FLEET_DIR, name)) as f:
        return f.read()


class Lab:
    """The whole pipeline: PostgreSQL, the central rsyslog and any number of collectors."""

    def __init__(self, keep=False, pg_settings=(), heartbeat=2):
        self.keep = keep
        self.heartbeat = heartbeat  # seconds: short, so that a test waits briefly
        self.box = tempfile.mkdtemp(prefix="ravlin-fleet-")
        os.chmod(self.box, 0o711)  # the PostgreSQL server, as another account, goes through it
        self.collectors = {}
        self.pg = None
        self.central = None
        try:
            self.certs = Certs(os.path.join(self.box, "ca"))
            self.password = secrets.token_hex(16)
            self.pg = Postgres(os.path.join(self.box, "pg"), pg_settings)
            self.pg.install_schema(self.password)
            etc = self.certs.host_dir(os.path.join(self.box, "central", "etc"), CENTRAL_NAME,
                                      "central")
            fd = os.open(os.path.join(etc, "pgpass"), os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, ("*:*:ravlin:ravlin_ingest:%s\n" % self.password).encode())
            os.close(fd)
            self.relp_port = free_port()
            self.central = Rsyslog("central", os.path.join(self.box, "central"),
                                   self.central_config(etc))
        except BaseException:
            self.close()
            raise

    def central_config(self, etc):
        text = fleet_file("rsyslog-central.conf")
        text = text.replace(RELP_PORT, 'port="%d"' % self.relp_port)
        text = text.replace(PG_SOCKET_DIR, "host=%s&port=%d" % (self.pg.dir, self.pg.port))
        return text.replace(CERT_DIR, etc + "/")

    def start_central(self):
        self.central.start()
        wait_until("the central rsyslog to listen", lambda: self.check_alive(self.central) and
                   listening(self.relp_port), 30)

    def check_alive(self, r):
        if not r.running():
            raise LabError("%s rsyslogd exited: %s" % (r.name, r.messages()[-2000:]))
        return True

    def add_collector(self, server, findings_dirs, cert_name=None):
        """A collector for one server (not started), following <dir>/findings.jsonl for each of
        `findings_dirs` (a directory or a list: the fleet simulation has one collector stand
        for many servers). Its certificate names <server>.servers.example.net unless
        `cert_name` is given."""
        if isinstance(findings_dirs, str):
            findings_dirs = [findings_dirs]
        home = os.path.join(self.box, "collectors", server)
        etc = self.certs.host_dir(os.path.join(home, "etc"),
                                  cert_name or "%s.%s" % (server, SERVER_DOMAIN), "server")
        text = fleet_file("rsyslog-collector.conf")
        inputs = re.findall(r'^input\(type="imfile".*?\)\n', text, re.M | re.S)
        if len(inputs) != 2 or any(FINDINGS_PATH not in i for i in inputs):
            raise LabError("rsyslog-collector.conf: expected two imfile inputs on " + FINDINGS_PATH)
        ours = ""
        for d in findings_dirs:
            os.makedirs(d, exist_ok=True)
            ours += "".join(i.replace(FINDINGS_PATH, os.path.join(d, "findings.jsonl"))
                            for i in inputs)
        text = text.replace(inputs[0], ours).replace(inputs[1], "")
        text = text.replace('target="%s"' % CENTRAL_NAME, 'target="127.0.0.1"')
        text = text.replace(RELP_PORT, 'port="%d"' % self.relp_port)
        text = text.replace(CERT_DIR, etc + "/")
        text = text.replace(HEARTBEAT, 'interval="%d"' % self.heartbeat)
        c = Rsyslog(server, home, text)
        self.collectors[server] = c
        return c

    def stored(self):
        return int(self.pg.scalar("SELECT count(*) FROM ravlin.findings"))

    def rejected(self):
        return int(self.pg.scalar("SELECT count(*) FROM ravlin.rejected"))

    def ingest_calls(self):
        """Lines handed to the store so far, duplicates included (PostgreSQL's own count)."""
        v = self.pg.scalar("SELECT calls FROM pg_stat_user_functions "
                           "WHERE schemaname = 'ravlin' AND funcname = 'ingest'")
        return int(v or 0)

    def close(self):
        for c in self.collectors.values():
            c.stop()
        if self.central:
            self.central.stop()
        if self.pg:
            self.pg.stop()
        if self.keep:
            print("sandbox kept: " + self.box)
        else:
            shutil.rmtree(self.box, ignore_errors=True)
