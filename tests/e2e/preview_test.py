#!/usr/bin/env python3
"""A preview changes nothing in the store and reports what the real run then does; the
summary's figures agree with the tree before and after the real run.

For each store (the real mailboxes of shared/fixtures/real, as they are and in CR LF; the
sample store; a generated store of 50 directories of 200 mailboxes with every kind of fault,
bench/generators/fault_store.py) and each set of switches:
  - a digest of the whole tree (names, kinds, bytes, modes, owners, user.* attributes and
    modification times of every file and directory, link targets) is the same before and
    after the preview;
  - the preview's report, without its summary, equals the report of the real run made right
    after, line for line, apart from the lines that state an elapsed time (or, under /V, the
    clock's time);
  - the real run's summary (--summary) and the one read back from its journal are the same
    table, and each row agrees with the tree before and after: bytes by stat of NAME.FLD and
    NAME.BSY, messages taken out by their separators; every mailbox whose files changed has
    a row, and the totals are the rows' sums;
  - the preview's own summary is the real run's, marked as a preview.
The same, but for the figures, over the sample store with drive D: mapped inside drive C:
and a file system of its own (a tmpfs) mounted inside the store, holding mailboxes of both
drives. Then a preview
while another process holds a mailbox open for appending and writes to it: every byte
written is in the real file, in order, after the bytes it had.

Needs root and the kernel's overlay file system; without them it says so and passes.
Usage: preview_test.py path/to/boxmend path/to/fixtures/real [--quick]
  --quick: a 10 x 40 generated store instead of 50 x 200
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
# Lines that state an elapsed time, or (under /V) the clock's time of day.
TIMING = re.compile(r"It took .* second\(s\)|^\[V\] +setting of \"")
SEPARATOR = re.compile(rb"(?:^|(?<=\n))From ")


def digest(root):
    """Every entry below root (root too) with what a preview must not change."""
    entries = {}
    for directory, dirs, files in os.walk(root):
        dirs.sort()
        for name in [None] + sorted(files) + sorted(d for d in dirs
                                                     if os.path.islink(os.path.join(directory, d))):
            path = directory if name is None else os.path.join(directory, name)
            info = os.lstat(path)
            attributes = sorted(
                (key, os.getxattr(path, key, follow_symlinks=False))
                for key in os.listxattr(path, follow_symlinks=False) if key.startswith("user."))
            content = ""
            if os.path.islink(path):
                content = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    content = hashlib.sha256(f.read()).hexdigest()
            entries[os.path.relpath(path, root)] = (info.st_mode, info.st_uid, info.st_gid,
                                                   info.st_size, info.st_mtime_ns, content,
                                                   attributes)
    return entries


def differences(before, after):
    lines = []
    for path in sorted(set(before) | set(after)):
        if before.get(path) != after.get(path):
            lines.append("  %s: %s -> %s" % (path, before.get(path), after.get(path)))
    return lines


def run(binary, root, arguments, env=None):
    result = subprocess.run([binary] + arguments, cwd=root, stdin=subprocess.DEVNULL,
                            capture_output=True,
                            env=dict(os.environ, BOXMEND_DRIVE_C=root, **(env or {})))
    return result.returncode, result.stdout.decode("latin-1")


def split_report(output):
    """The report's lines and the summary's (from its heading on), CR LF taken off."""
    lines = output.split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    for at, line in enumerate(lines):
        if line.startswith("* Summary of the "):
            return lines[:at], lines[at:]
    return lines, []


def untimed(lines):
    return [line for line in lines if not TIMING.search(line)]


def number(cell):
    """A count or a size; None for a blank (bytes no record told of)."""
    if cell == "":
        return None
    return 0 if cell == "-" else int(cell.replace(",", ""))


HEADINGS = ("Aged", "Retrieved", "Deleted", "Bytes before", "Bytes after", "Repairs")


def table(summary_lines):
    """Mailbox -> (aged, retrieved, deleted, before, after, repairs, changes), the totals
    under "Total". The numbers are aligned to the right end of their headings, so each is
    read back from that end; a blank cell is None."""
    rows = {}
    if len(summary_lines) < 2 or not summary_lines[1].startswith("  Mailbox"):
        return rows
    heading = summary_lines[1]
    ends = [heading.index(name) + len(name) for name in HEADINGS]

    def cell(line, end):
        start = line.rfind(" ", 0, end) + 1
        return number(line[start:end])

    for line in summary_lines[2:]:
        if line.startswith("  Repairs by rule") or line.startswith("  Also:"):
            continue
        key = "Total" if line.startswith("  Total, ") else line[2:].split(" ")[0]
        rows[key] = tuple(cell(line, end) for end in ends) + (line[ends[-1]:].strip(),)
    return rows


def mail_files(root):
    """DOS mailbox path (C:\\DIR\\NAME) -> {extension: bytes}."""
    boxes = {}
    for directory, _, files in os.walk(root):
        for name in files:
            base, _, extension = name.rpartition(".")
            if extension.upper() not in ("FLD", "BSY", "BAD", "BAK", "WRK"):
                continue
            relative = os.path.relpath(os.path.join(directory, base), root)
            key = "C:\\" + relative.replace("/", "\\").upper()
            with open(os.path.join(directory, name), "rb") as f:
                boxes.setdefault(key, {})[extension.upper()] = f.read()
    return boxes


def check_figures(label, rows, before_tree, after_tree):
    """Each row against the files before and after the real run; every change has a row."""
    failures = []
    totals = [0] * 6
    known_before = known_after = 0
    for mailbox in set(before_tree) | set(after_tree):
        old = before_tree.get(mailbox, {})
        new = after_tree.get(mailbox, {})
        size_before = sum(len(old.get(e, b"")) for e in ("FLD", "BSY"))
        size_after = sum(len(new.get(e, b"")) for e in ("FLD", "BSY"))
        row = rows.get(mailbox)
        if row is None:
            if size_before != size_after:
                failures.append("%s: %s changed (%d -> %d bytes) but has no row"
                                % (label, mailbox, size_before, size_after))
            continue
        aged, retrieved, deleted, bytes_before, bytes_after, repairs, changes = row
        if bytes_before is None:
            # No record told of its files: they must not have changed.
            if size_before != size_after:
                failures.append("%s: %s row gives no bytes, the files %d -> %d"
                                % (label, mailbox, size_before, size_after))
            bytes_before, bytes_after = size_before, size_after
        elif (bytes_before, bytes_after) != (size_before, size_after):
            failures.append("%s: %s row says %d -> %d bytes, the files %d -> %d"
                            % (label, mailbox, bytes_before, bytes_after, size_before, size_after))
        elif mailbox != "Total":
            known_before += bytes_before
            known_after += bytes_after
        messages_before = sum(len(SEPARATOR.findall(old.get(e, b""))) for e in ("FLD", "BSY"))
        if "restored" in changes:
            messages_before += sum(len(SEPARATOR.findall(old.get(e, b""))) for e in ("WRK", "BAK")
                                   if e not in new)
        messages_after = sum(len(SEPARATOR.findall(new.get(e, b""))) for e in ("FLD", "BSY", "BAD"))
        if messages_before - messages_after != aged + retrieved + deleted:
            failures.append("%s: %s row takes out %d messages, the separators %d -> %d"
                            % (label, mailbox, aged + retrieved + deleted, messages_before,
                               messages_after))
        for i in (0, 1, 2, 5):
            totals[i] += row[i]
    totals[3], totals[4] = known_before, known_after
    for mailbox in rows:
        if mailbox != "Total" and mailbox not in before_tree and mailbox not in after_tree:
            failures.append("%s: row %s names no mailbox" % (label, mailbox))
    if "Total" in rows and list(rows["Total"][:6]) != totals:
        failures.append("%s: totals %s, the rows sum to %s" % (label, rows["Total"][:6], totals))
    return failures


def check_store(binary, label, make, switches, env=None, unmake=None, figures=True):
    failures = []
    work = tempfile.mkdtemp(prefix="boxmend-preview-test-")
    root = os.path.join(work, "store")
    try:
        make(root)
        journal = os.path.join(work, "journal.jsonl")
        env = dict(env(root) if env else {}, BOXMEND_JOURNAL=journal)
        before = digest(root)
        files_before = mail_files(root)
        code, preview = run(binary, root, ["--preview"] + switches, env)
        after = digest(root)
        if before != after:
            failures.append("%s %s: the preview changed the store:\n%s"
                            % (label, " ".join(switches), "\n".join(differences(before, after)[:20])))
        preview_report, preview_summary = split_report(preview)
        preview_records = [json.loads(line) for line in open(journal, encoding="utf-8")]
        os.unlink(journal)
        real_code, real = run(binary, root, ["--summary"] + switches, env)
        real_report, real_summary = split_report(real)
        if (code, untimed(preview_report)) != (real_code, untimed(real_report)):
            diff = [line for line in untimed(preview_report) if line not in untimed(real_report)]
            diff += [line for line in untimed(real_report) if line not in untimed(preview_report)]
            failures.append("%s %s: preview (exit %d) and real run (exit %d) reports differ: %s"
                            % (label, " ".join(switches), code, real_code, diff[:10]))
        if not all(record.get("preview") is True for record in preview_records):
            failures.append("%s: a record of the preview is not marked as one" % label)
        if any("preview" in json.loads(line) for line in open(journal, encoding="utf-8")):
            failures.append("%s: a record of the real run is marked as a preview" % label)
        _, read_back = run(binary, work, ["--summary", journal])
        if read_back.split("\n")[:-1] != real_summary:
            failures.append("%s: the summary read back from the journal differs" % label)
        if preview_summary[1:] != real_summary[1:]:
            failures.append("%s %s: the preview's summary differs from the real run's"
                            % (label, " ".join(switches)))
        if not preview_summary or "(nothing was changed)" not in preview_summary[0]:
            failures.append("%s: the preview's summary is not headed as one" % label)
        if figures:
            failures += check_figures(label + " " + " ".join(switches), table(real_summary),
                                      files_before, mail_files(root))
    finally:
        if unmake:
            unmake(root)
        shutil.rmtree(work, ignore_errors=True)
    return failures


def fixture_store(fixtures):
    def make(root):
        pop = os.path.join(root, "MAVO", "POP")
        os.makedirs(pop)
        with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
            f.write(b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n")
        lines = []
        for n, name in enumerate(sorted(os.listdir(fixtures))):
            if name.endswith(".md"):
                continue
            with open(os.path.join(fixtures, name), "rb") as f:
                data = f.read()
            for variant, bytes_ in (("L", data), ("C", re.sub(rb"\r?\n", b"\r\n", data))):
                box = "R%02d%s" % (n, variant)
                lines.append(b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n"
                             % (box.lower().encode(), box.encode()))
                with open(os.path.join(pop, box + ".FLD"), "wb") as f:
                    f.write(bytes_)
        with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as f:
            f.write(b"".join(lines))
    return make


def sample_store(root):
    shutil.copytree(os.path.join(SOURCE, "examples", "store"), root, symlinks=True)


def fault_store(directories, mailboxes):
    def make(root):
        subprocess.run([sys.executable, os.path.join(SOURCE, "bench", "generators",
                                                      "fault_store.py"),
                        root, str(directories), str(mailboxes)], check=True)
    return make


def nested_store(root):
    """The sample store with drive D: mapped inside drive C:, and a file system of its own
    mounted inside the store holding a mailbox directory."""
    sample_store(root)
    inner = os.path.join(root, "MAVO", "POP", "MNT")
    os.makedirs(inner)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "boxmend-test", inner], check=True)
    os.makedirs(os.path.join(inner, "BOX"))
    shutil.copy2(os.path.join(root, "MAVO", "POP", "TOM.FLD"), os.path.join(inner, "BOX", "ANN.FLD"))
    shutil.copy2(os.path.join(root, "MAVO", "POP", "JOHN.BSY"), os.path.join(inner, "BOX", "BOB.BSY"))
    with open(os.path.join(root, "MAVO", "AUTH.TXT"), "ab") as f:
        f.write(b"POP3 ann@example.org * Ann C:\\MAVO\\POP\\MNT\\BOX\\ANN\r\n"
                b"POP3 bob@example.org * Bob D:\\MNT\\BOX\\BOB\r\n")


def nested_env(root):
    return {"BOXMEND_DRIVE_D": os.path.join(root, "MAVO", "POP")}


def unmount_nested(root):
    # Wherever the run left it: /C parks the directory that holds it.
    with open("/proc/self/mountinfo") as mounts:
        points = [line.split()[4] for line in mounts]
    for point in points:
        if point.startswith(root + "/"):
            subprocess.run(["umount", point])


def check_appending_writer(binary):
    """A writer appends to a mailbox throughout a preview; nothing it writes is lost."""
    failures = []
    work = tempfile.mkdtemp(prefix="boxmend-preview-writer-")
    try:
        root = os.path.join(work, "store")
        fault_store(4, 40)(root)
        target = os.path.join(root, "MAVO", "POP", "P000", "U00000.FLD")
        if not os.path.exists(target):
            with open(target, "wb") as f:
                f.write(b"")
        with open(target, "rb") as f:
            original = f.read()
        written = []
        stop = threading.Event()

        def writer():
            fd = os.open(target, os.O_WRONLY | os.O_APPEND)
            n = 0
            while not stop.is_set():
                n += 1
                chunk = (b"From writer Mon Dec 20 10:00:00 2010\r\nMessage-ID: <w-%d@x>\r\n\r\n"
                         b"Appended while the preview ran.\r\n" % n)
                os.write(fd, chunk)
                written.append(chunk)
                time.sleep(0.001)
            os.close(fd)

        thread = threading.Thread(target=writer)
        thread.start()
        code, output = run(binary, root, ["--preview", "/F", "/E", "/C"])
        stop.set()
        thread.join()
        with open(target, "rb") as f:
            now = f.read()
        if code != 0:
            failures.append("writer: the preview ended with %d" % code)
        if now != original + b"".join(written):
            failures.append("writer: the mailbox does not hold exactly what it had and what was "
                            "appended (%d bytes, expected %d)"
                            % (len(now), len(original) + sum(map(len, written))))
        if not written:
            failures.append("writer: nothing was appended during the preview")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failures


def overlay_available(binary):
    work = tempfile.mkdtemp(prefix="boxmend-preview-probe-")
    try:
        os.makedirs(os.path.join(work, "MAVO"))
        code, output = run(binary, work, ["--preview"])
        return "The preview cannot be set up" not in output, output
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    fixtures = sys.argv[2]
    quick = "--quick" in sys.argv[3:]
    available, why = overlay_available(binary)
    if not available:
        print("preview: skipped, no preview can be set up here:\n" + why.strip())
        return 0
    size = (10, 40) if quick else (50, 200)
    cases = [("real fixtures", fixture_store(fixtures), []),
             ("real fixtures", fixture_store(fixtures), ["0", "/F", "/E", "/C"]),
             ("sample", sample_store, []),
             ("sample", sample_store, ["/F", "/E", "/C"]),
             ("faults %dx%d" % size, fault_store(*size), []),
             ("faults %dx%d" % size, fault_store(*size), ["/F", "/E", "/C"]),
             ("faults %dx%d" % size, fault_store(*size), ["/R3", "/E", "/C", "/S", "/V"])]
    failures = []
    for label, make, switches in cases:
        found = check_store(binary, label, make, switches)
        print("%s %s: %s" % (label, " ".join(switches) or "(defaults)", "FAILED" if found else "ok"))
        failures += found
    # Its two drives name the same files, which a diff by path cannot tell apart: the
    # figures are left out.
    found = check_store(binary, "nested drives and a mount", nested_store, ["/F", "/E", "/C", "/S"],
                        nested_env, unmount_nested, figures=False)
    print("nested drives and a mount inside the store: %s" % ("FAILED" if found else "ok"))
    failures += found
    found = check_appending_writer(binary)
    print("appending writer: %s" % ("FAILED" if found else "ok"))
    failures += found
    for failure in failures:
        print("FAILED " + failure)
    print("preview: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
