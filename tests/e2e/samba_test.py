#!/usr/bin/env python3
"""The store as a file server serves it: a store built through an SMB client on a share that
keeps DOS attributes in user.DOSATTRIB, BoxMend run on the host as root, and the result
read through the same client.

A private smbd listens on 127.0.0.1 at a free high port, with every state directory in a
temporary directory; the share's files belong to the guest account. The store holds
mailboxes that the purge, the corruption scan and the folder file check rewrite, read-only,
hidden and system ones (full and empty) and an empty plain one. After a /F run, a purge run
and an /E /C run: hidden and system mailboxes are untouched and never named in the report,
read-only ones are byte-identical with their attributes, the empty plain one is gone, the
rewritten ones keep their owner, group and mode and their attributes gain the archive bit,
and the share's user can still read, write and set the attributes of every mailbox, and
create files in the rebuilt directory.

Usage: samba_test.py path/to/boxmend
Skips (exit code 0, with a line saying why) without smbd and smbclient or without root.
"""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

WAIT_SECONDS = 30
GUEST = "nobody"

KEPT = (b"From a@example.net Mon Dec 20 10:00:00 2010\r\nTo: <user@example.org>\r\n"
        b"From: <a@example.net>\r\nSubject: kept\r\n\r\nBody.\r\n")
OLD = (b"From b@example.net Mon Dec 20 10:00:00 2010\r\n"
       b"Received: from relay by mail;\r\n\tWed, 03 Feb 2010 09:15:00 +0000\r\n"
       b"To: <user@example.org>\r\nFrom: <b@example.net>\r\nSubject: old\r\n\r\nBody.\r\n")
EMPTY_TO = (b"From c@example.net Mon Dec 20 10:00:00 2010\r\nTo: <>\r\n"
            b"From: <c@example.net>\r\nSubject: repaired\r\n\r\nBody.\r\n")
NORMAL = 0x80  # what the server reports for a file without any attribute
ARCHIVE = 0x20
PROTECTING = (("r", 0x01), ("h", 0x02), ("s", 0x04))

# name: (bytes, setmode changes before the runs, what the runs do to it)
MAILBOXES = {
    "PURGED": (KEPT + OLD, "-a", "rewritten"),
    "FIXED": (KEPT + EMPTY_TO, None, "rewritten"),
    "CUTBACK": (b"stray bytes before the first message\r\n" + KEPT, None, "rewritten"),
    "PLAIN": (KEPT, None, "kept"),
    "RONLY": (KEPT + OLD + EMPTY_TO, "+r", "read-only"),
    "HIDDEN": (KEPT + OLD + EMPTY_TO, "+h", "kept"),
    "SYSTEM": (KEPT + OLD + EMPTY_TO, "+s", "kept"),
    "ROEMPTY": (b"", "+r", "read-only"),
    "HIDEMPTY": (b"", "+h", "kept"),
    "SYSEMPTY": (b"", "+s", "kept"),
    "EMPTY": (b"", None, "erased"),
}
UNLISTED = ("HIDDEN", "SYSTEM", "HIDEMPTY", "SYSEMPTY")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A private smbd and a client for its one share."""

    def __init__(self, work):
        self.work = work
        self.share = os.path.join(work, "share")
        self.port = free_port()
        guest = pwd.getpwnam(GUEST)
        for d in ("private", "lock", "state", "cache", "pid", "ncalrpc", "share", "local"):
            os.makedirs(os.path.join(work, d))
        os.chmod(work, 0o755)
        os.chown(self.share, guest.pw_uid, guest.pw_gid)
        self.conf = os.path.join(work, "smb.conf")
        with open(self.conf, "w") as f:
            f.write("[global]\n"
                    "  workgroup = BOXMEND\n  server role = standalone server\n"
                    "  smb ports = %(port)d\n  interfaces = 127.0.0.1\n"
                    "  bind interfaces only = yes\n"
                    "  private dir = %(w)s/private\n  binddns dir = %(w)s/private\n"
                    "  lock directory = %(w)s/lock\n  state directory = %(w)s/state\n"
                    "  cache directory = %(w)s/cache\n  pid directory = %(w)s/pid\n"
                    "  ncalrpc dir = %(w)s/ncalrpc\n  log file = %(w)s/smbd.log\n"
                    "  passdb backend = tdbsam:%(w)s/private/passdb.tdb\n"
                    "  map to guest = Bad User\n  guest account = %(guest)s\n"
                    "  load printers = no\n  printcap name = /dev/null\n"
                    "  disable spoolss = yes\n  kernel oplocks = no\n"
                    "[store]\n  path = %(w)s/share\n  read only = no\n"
                    "  guest ok = yes\n  guest only = yes\n  store dos attributes = yes\n"
                    % {"w": work, "port": self.port, "guest": GUEST})
        self.process = None

    def start(self):
        # smbd signals its process group when it ends: a session of its own keeps it away
        # from this script's.
        self.process = subprocess.Popen(
            ["smbd", "--foreground", "--no-process-group", "--debug-stdout", "-d", "1",
             "-s", self.conf], stdin=subprocess.DEVNULL, stdout=open(
                 os.path.join(self.work, "smbd.out"), "wb"), stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("smbd ended at start:\n" + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError("smbd did not listen within %d s:\n%s" % (WAIT_SECONDS, self.log()))

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=WAIT_SECONDS)

    def log(self):
        text = ""
        for name in ("smbd.out", "smbd.log"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    text += f.read()[-4000:]
        return text

    def client(self, commands, check=True):
        """Runs smbclient commands as the guest, in the local directory; answers its output."""
        result = subprocess.run(
            ["smbclient", "//127.0.0.1/store", "-p", str(self.port), "-N", "-s", self.conf,
             "-D", "\\", "-c", commands], cwd=os.path.join(self.work, "local"),
            capture_output=True, text=True, timeout=WAIT_SECONDS)
        if check and (result.returncode != 0 or "NT_STATUS_" in result.stdout):
            raise RuntimeError("smbclient %r failed:\n%s%s" % (commands, result.stdout,
                                                               result.stderr))
        return result.stdout + result.stderr

    def put(self, remote, data):
        local = os.path.join(self.work, "local", "upload")
        with open(local, "wb") as f:
            f.write(data)
        self.client("put upload %s" % remote)

    def get(self, remote):
        local = os.path.join(self.work, "local", "download")
        if os.path.exists(local):
            os.unlink(local)
        self.client("get %s download" % remote)
        with open(local, "rb") as f:
            return f.read()

    def attributes(self, remote):
        """The DOS attributes the server reports (its allinfo line), as a number."""
        out = self.client("allinfo %s" % remote)
        found = re.search(r"^attributes: \S* \(([0-9a-fA-F]+)\)", out, re.MULTILINE)
        if not found:
            raise RuntimeError("no attributes for %s:\n%s" % (remote, out))
        return int(found.group(1), 16) & ~NORMAL


def build_store(server):
    server.client("mkdir MAVO; mkdir MAVO\\POP")
    server.put("MAVO\\MAVO.CTL", b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n")
    server.put("MAVO\\AUTH.TXT", b"".join(
        b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n" % (name.lower().encode(), name.encode())
        for name in MAILBOXES))
    for name, (data, setmode, _) in MAILBOXES.items():
        server.put("MAVO\\POP\\%s.FLD" % name, data)
        if setmode:
            server.client("setmode MAVO\\POP\\%s.FLD %s" % (name, setmode))


def run_boxmend(binary, share, switches):
    result = subprocess.run([binary] + switches, cwd=share, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=120,
                            env=dict(os.environ, BOXMEND_DRIVE_C=share))
    report = result.stdout.decode("latin-1")
    print("--- boxmend %s: exit code %d\n%s" % (" ".join(switches), result.returncode, report))
    return report


def main():
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("SKIP: the check runs BoxMend as root beside a server of its own")
        return 0
    missing = [tool for tool in ("smbd", "smbclient") if shutil.which(tool) is None]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        return 0
    work = tempfile.mkdtemp(prefix="boxmend-samba-")
    server = Server(work)
    failures = []
    try:
        server.start()
        build_store(server)
        pop = os.path.join(server.share, "MAVO", "POP")
        before = {}
        for name in MAILBOXES:
            status = os.stat(os.path.join(pop, name + ".FLD"))
            before[name] = (status, server.attributes("MAVO\\POP\\%s.FLD" % name))
        pop_status = os.stat(pop)

        reports = run_boxmend(binary, server.share, ["/F"])
        reports += run_boxmend(binary, server.share, ["30"])
        reports += run_boxmend(binary, server.share, ["/E", "/C"])

        for name in UNLISTED:
            if re.search(r"\b%s\b" % name, reports, re.IGNORECASE):
                failures.append("%s: named in a report" % name)
        for name, (data, _, fate) in MAILBOXES.items():
            remote = "MAVO\\POP\\%s.FLD" % name
            path = os.path.join(pop, name + ".FLD")
            if fate == "erased":
                if os.path.exists(path):
                    failures.append("%s: the empty mailbox was not erased" % name)
                continue
            if not os.path.exists(path):
                failures.append("%s: gone" % name)
                continue
            old_status, old_attributes = before[name]
            status = os.stat(path)
            attributes = server.attributes(remote)
            content = server.get(remote)
            expected_attributes = old_attributes | ARCHIVE if fate == "rewritten" else old_attributes
            if attributes != expected_attributes:
                failures.append("%s: attributes %#x, expected %#x" % (name, attributes,
                                                                      expected_attributes))
            if (status.st_uid, status.st_gid, status.st_mode) != (
                    old_status.st_uid, old_status.st_gid, old_status.st_mode):
                failures.append("%s: owner, group or mode %d:%d %o, before %d:%d %o" % (
                    name, status.st_uid, status.st_gid, status.st_mode, old_status.st_uid,
                    old_status.st_gid, old_status.st_mode))
            if fate == "rewritten":
                if status.st_ino == old_status.st_ino or content == data:
                    failures.append("%s: not rewritten" % name)
                if not content.startswith(KEPT):
                    failures.append("%s: the kept message is not first: %r" % (name, content))
            elif content != data or status.st_ino != old_status.st_ino:
                failures.append("%s: changed" % name)
            # The share's user goes on using it: takes off an attribute that protects it,
            # writes it, and puts the attribute back.
            letters = "".join(letter for letter, bit in PROTECTING if attributes & bit)
            try:
                if letters:
                    server.client("setmode %s -%s" % (remote, letters))
                server.put(remote, content + KEPT)
                if letters:
                    server.client("setmode %s +%s" % (remote, letters))
                if server.get(remote) != content + KEPT:
                    failures.append("%s: written through the share, read back different" % name)
            except RuntimeError as error:
                failures.append("%s: not usable through the share: %s" % (name, error))
        new_pop = os.stat(pop)
        if (new_pop.st_uid, new_pop.st_gid, new_pop.st_mode) != (
                pop_status.st_uid, pop_status.st_gid, pop_status.st_mode):
            failures.append("MAVO\\POP: owner, group or mode changed")
        try:
            server.put("MAVO\\POP\\NEW.FLD", KEPT)
        except RuntimeError as error:
            failures.append("MAVO\\POP: no new file through the share: %s" % error)
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
        failures.append("check broke off: %s" % error)
    finally:
        server.stop()
        if failures:
            print(server.log())
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure)
    print("samba check: %s" % ("%d failures" % len(failures) if failures else "all as expected"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
