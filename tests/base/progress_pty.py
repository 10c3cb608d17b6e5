#!/usr/bin/env python3
"""The progress indicator, seen from outside: a large mailbox purged and scanned with
standard error on a pseudo-terminal shows it and clears it at the end; with standard error
redirected it never appears, and standard output is the same byte for byte either way.

Usage: progress_pty.py path/to/boxmend        (exit status 0 when every check holds)
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def make_store(root):
    os.makedirs(os.path.join(root, "MAVO", "POP"))
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\MAVO\\MAIL.AUT\r\n")
    with open(os.path.join(root, "MAVO", "MAIL.AUT"), "wb") as f:
        f.write(b"POP3 big@example.org secret 0 C:\\MAVO\\POP\\BIG\r\n")
    # About 72 MiB: every other message years old (the purge drops it), the rest of today.
    now = time.gmtime()
    today = time.strftime("%a, %d %b %Y %H:%M:%S +0000", now)
    body = (b"line of an ordinary message body, nothing in it to repair\r\n" * 60)
    with open(os.path.join(root, "MAVO", "POP", "BIG.FLD"), "wb") as f:
        written, n = 0, 0
        while written < 72 * MIB:
            n += 1
            date = "Mon, 01 Jan 2001 12:00:00 +0000" if n % 2 else today
            head = (f"From user{n}@example.org Mon Jan  1 12:00:00 2001\r\n"
                    f"Received: from relay.example.net by mx.example.org; {date}\r\n"
                    f"To: Big <big@example.org>\r\nFrom: User <user{n}@example.org>\r\n"
                    f"Message-ID: <{n}@example.org>\r\n\r\n").encode()
            f.write(head + body)
            written += len(head) + len(body)


def run(binary, root, on_terminal):
    """Runs boxmend /F 30 in the store: (standard output, standard error) as bytes."""
    env = dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC", TERM="xterm")
    with open(os.path.join(root, "stdout"), "wb+") as out:
        if not on_terminal:
            with open(os.path.join(root, "stderr"), "wb+") as err:
                subprocess.run([binary, "/F", "30"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=err, check=False)
                err.seek(0)
                error = err.read()
        else:
            master, slave = pty.openpty()
            proc = subprocess.Popen([binary, "/F", "30"], cwd=root, env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=slave)
            os.close(slave)
            chunks = []
            while True:
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    try:
                        data = os.read(master, 65536)
                    except OSError:  # the terminal's other end is closed: the run is over
                        break
                    if not data:
                        break
                    chunks.append(data)
                elif proc.poll() is not None:
                    break
            proc.wait()
            os.close(master)
            error = b"".join(chunks)
        out.seek(0)
        return out.read(), error


def main():
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="boxmend-progress-")
    failures = []
    try:
        master_store = os.path.join(work, "master")
        make_store(master_store)
        results = {}
        for on_terminal in (True, False):
            root = os.path.join(work, "terminal" if on_terminal else "redirected")
            shutil.copytree(master_store, root)
            output, error = run(binary, root, on_terminal)
            with open(os.path.join(root, "MAVO", "POP", "BIG.FLD"), "rb") as f:
                results[on_terminal] = (output, error, f.read())
        term_out, term_err, term_box = results[True]
        red_out, red_err, red_box = results[False]
        if b"BIG.FLD  " not in term_err or b" %  " not in term_err or b" MB/s" not in term_err:
            failures.append("no indicator on the terminal: %r" % term_err[:200])
        if not term_err.endswith(b"\r\x1b[K"):
            failures.append("the indicator was not cleared at the end: %r" % term_err[-80:])
        if red_err:
            failures.append("redirected standard error got %r" % red_err[:200])
        if term_out != red_out:
            failures.append("standard output differs with standard error on a terminal")
        if b"MB/s" in term_out or b"\x1b" in term_out:
            failures.append("the indicator reached standard output")
        if term_box != red_box or len(term_box) >= 72 * MIB:
            failures.append("the purge did not do the same work in both runs")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
