#!/usr/bin/env python3
"""After a BoxMend run, real mail software reads every mailbox and must find exactly the
messages that were meant to survive.

Readers: Python's mailbox and email modules, GNU Mailutils (`messages`, `frm`) and
Dovecot (`doveadm fetch` over an mbox mail location, a local command with its own
configuration in a temporary directory, no service). Inputs: a generated store with every
kind of mail the purge and the corruption scan act on, and the real mailboxes of
shared/fixtures/real, as they are and converted to CR LF.

Usage: readers_test.py path/to/boxmend path/to/fixtures/real
"""
import email.utils
import mailbox
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

NOBODY = pwd.getpwnam("nobody")


def generated_messages():
    """(bytes, survives) pairs: every case the purge and the scan decide on."""
    def message(n, separator_extra=b"", received=False, headers=None, body=b"Body.\r\n"):
        head = headers if headers is not None else [b"From: <a%d@example.net>" % n,
                                                    b"To: <user@example.org>"]
        lines = [b"From a%d@example.net Mon Dec 20 10:00:00 2010%s" % (n, separator_extra)]
        if received:
            lines += [b"Received: from relay by mail;", b"\tWed, 03 Feb 2010 09:15:00 +0000"]
        lines += head + [b"Subject: case %d" % n, b"Message-ID: <case-%d@readers.test>" % n,
                         b"Date: Mon, 20 Dec 2010 10:00:00 +0000" if not any(
                             h.startswith(b"Date:") for h in head) else b"X-Note: dated"]
        return b"\r\n".join(lines) + b"\r\n\r\n" + body + b"\r\n"

    return [
        (message(1), True),
        (message(2, received=True), False),                 # older than the age limit
        (message(3, separator_extra=b" [|d|]"), False),     # marked deleted
        (message(4, separator_extra=b" [|r|]"), False),     # retrieved, older than /R
        (message(5, headers=[b"From: <a5@example.net>", b"To: <>"]), True),
        (message(6, headers=[b"To: <x@example.org>", b"From: ==========<a6@example.net>",
                             b"Date: Mon, 20 Dec 2010 10:00:00 +9999 (bogus)"]), True),
        (message(7, headers=[b"From: <a7@example.net>", b"Subject: first",
                             b"To: <user@example.org>", b"To: <again@example.org>"]), True),
        (message(8, body=b'<img src="file:///c:/x.gif"> <a href="FILE://srv/x">x</a>\r\n'), True),
        (message(9, headers=[b"From: <a9@example.net>", b"To: <user@example.org>",
                             b"Date: Mon, 20 Dec 2010 10:00:00 -0500"]), True),
    ]


def split_messages(data):
    """The messages of an mbox text, each from its separator on."""
    starts = [m.start() for m in re.finditer(rb"(?:^|(?<=\n))From ", data)]
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]


def message_key(msg):
    message_id = msg.get("Message-ID")
    if message_id:
        return message_id.strip()
    return "%s|%s|%s" % (msg.get("From", "").strip(), msg.get("Subject", "").strip(),
                         msg.get("Date", "").strip())


def python_reader(path, check_headers):
    keys = []
    for msg in mailbox.mbox(path, create=False):
        keys.append(message_key(msg))
        if check_headers:
            for value in msg.get_all("Date", []):
                email.utils.parsedate_to_datetime(value)
            for field in ("To", "From"):
                for _, address in email.utils.getaddresses(msg.get_all(field, [])):
                    if address and "@" not in address:
                        raise ValueError("unreadable %s address %r" % (field, address))
    return sorted(keys)


def mailutils_count(path):
    with open(path, "rb") as f:
        data = f.read()
    if b"\r\n" in data:
        # Mailutils does not recognise a CR LF mailbox as mbox at all; it reads an LF copy.
        path = path + ".lf"
        with open(path, "wb") as f:
            f.write(data.replace(b"\r\n", b"\n"))
    out = subprocess.run(["messages", path], capture_output=True, text=True, check=True).stdout
    count = int(re.search(r"(\d+)\s*$", out.strip()).group(1))
    frm_lines = subprocess.run(["frm", path], capture_output=True, text=True).stdout.splitlines()
    if path.endswith(".lf"):
        os.unlink(path)
    if count and len(frm_lines) != count:
        raise ValueError("frm lists %d messages, messages counts %d" % (len(frm_lines), count))
    return count


def dovecot_reader(path):
    work = tempfile.mkdtemp(prefix="boxmend-dovecot-")
    try:
        for d in ("mail", "home", "run"):
            os.makedirs(os.path.join(work, d))
        shutil.copyfile(path, os.path.join(work, "inbox"))  # Dovecot writes status headers
        config = os.path.join(work, "dovecot.conf")
        with open(config, "w") as f:
            f.write("base_dir = %(w)s/run\nlog_path = /dev/stderr\nssl = no\n"
                    "first_valid_uid = 0\nfirst_valid_gid = 0\n"
                    "mail_uid = %(u)d\nmail_gid = %(g)d\n"
                    "mail_location = mbox:%(w)s/mail:INBOX=%(w)s/inbox:INDEX=MEMORY\n"
                    "mbox_read_locks = fcntl\nmbox_write_locks = fcntl\n"
                    % {"w": work, "u": NOBODY.pw_uid, "g": NOBODY.pw_gid})
        os.chown(work, NOBODY.pw_uid, NOBODY.pw_gid)
        for directory, dirs, files in os.walk(work):
            for name in dirs + files:
                os.chown(os.path.join(directory, name), NOBODY.pw_uid, NOBODY.pw_gid)
        env = dict(os.environ, USER="nobody", HOME=os.path.join(work, "home"))
        out = subprocess.run(["doveadm", "-c", config, "fetch", "uid hdr.message-id",
                              "mailbox", "INBOX", "all"], capture_output=True, text=True,
                             env=env, timeout=60)
        if out.returncode != 0:
            raise ValueError("doveadm failed: " + out.stderr.strip())
        count = len(re.findall(r"^uid: ", out.stdout, re.MULTILINE))
        ids = sorted(v.strip() for v in re.findall(r"^hdr\.message-id: ?(.*)$", out.stdout,
                                                   re.MULTILINE) if v.strip())
        return count, ids
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_store(binary, mailboxes, switches):
    """Runs BoxMend over a store of the given mailboxes; answers the folder files' bytes."""
    root = tempfile.mkdtemp(prefix="boxmend-readers-")
    try:
        pop = os.path.join(root, "MAVO", "POP")
        os.makedirs(pop)
        with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
            f.write(b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n")
        with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as f:
            for name in mailboxes:
                f.write(b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n" % (name.lower().encode(), name.encode()))
        for name, data in mailboxes.items():
            with open(os.path.join(pop, name + ".FLD"), "wb") as f:
                f.write(data)
        result = subprocess.run([binary] + switches, cwd=root, stdin=subprocess.DEVNULL,
                                capture_output=True, env=dict(os.environ, BOXMEND_DRIVE_C=root))
        if result.returncode != 0:
            raise ValueError("boxmend ended with %d:\n%s" % (result.returncode, result.stdout.decode("latin-1")))
        outputs = {}
        for name in mailboxes:
            path = os.path.join(pop, name + ".FLD")
            with open(path, "rb") as f:
                outputs[name] = f.read()
        return outputs
    finally:
        shutil.rmtree(root, ignore_errors=True)


def read_all(data, check_headers):
    """What each reader makes of a mailbox: python keys, mailutils count, dovecot ids."""
    path = tempfile.mktemp(suffix=".mbox")
    with open(path, "wb") as f:
        f.write(data)
    results = {}
    try:
        for reader, read in (("python", lambda: python_reader(path, check_headers)),
                             ("mailutils", lambda: mailutils_count(path)),
                             ("dovecot", lambda: dovecot_reader(path))):
            try:
                results[reader] = read()
            except Exception as error:  # a reader that cannot read the mailbox is a failure
                results[reader] = "fails: %s" % error
    finally:
        os.unlink(path)
    return results


def check(label, data, survivors, check_headers):
    """Each reader must find in BoxMend's output what it finds in the expected survivors."""
    expected = read_all(survivors, False)
    got = read_all(data, check_headers)
    return ["%s: %s reads %s, expected %s" % (label, reader, got[reader], expected[reader])
            for reader in ("python", "mailutils", "dovecot") if got[reader] != expected[reader]]


def main():
    binary = os.path.abspath(sys.argv[1])
    fixtures = sys.argv[2]
    cases = []  # (label, input bytes, switches, expected bytes-of-survivors, check headers)
    generated = generated_messages()
    cases.append(("generated", b"".join(m for m, _ in generated), ["30", "/R7", "/F"],
                  b"".join(m for m, keep in generated if keep), True))
    for name in sorted(os.listdir(fixtures)):
        if name.endswith(".md"):
            continue
        with open(os.path.join(fixtures, name), "rb") as f:
            data = f.read()
        crlf = re.sub(rb"\r?\n", b"\r\n", data)
        cases.append((name, data, ["0", "/F"], data, False))
        cases.append((name + " (CR LF)", crlf, ["0", "/F"], crlf, False))
    failures = []
    passed = 0
    for label, data, switches, survivors, check_headers in cases:
        outputs = run_store(binary, {"BOX": data}, switches)
        case_failures = check(label, outputs["BOX"], survivors, check_headers)
        if case_failures:
            failures += case_failures
        else:
            passed += 1
    for failure in failures:
        print("FAILED " + failure)
    print("readers: %d passed, %d failed" % (passed, len(cases) - passed))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
