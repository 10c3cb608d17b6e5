#!/usr/bin/env python3
"""The summary page in a real browser: Debian's headless Chromium renders the page of a run
over the sample store at a phone's width and on a wide screen (the screenshots are kept in
OUTDIR), and the page's DOM holds the run's totals. The page of a hostile journal (paths and
rules that spell HTML) holds no element that its texts spell, only their text.

Usage: summary_page_test.py path/to/boxmend OUTDIR
Without Chromium (Debian: apt-get install chromium) it says so and passes.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
WIDTHS = ((390, 1700), (1280, 1150))
# The totals of the sample run with /F /E /C, as the page's DOM must hold them.
SAMPLE_TOTALS = [("7", "mailboxes changed"), ("4", "messages taken out"), ("2,901", "bytes before"),
                 ("1,944", "bytes after"), ("7", "repairs")]


def chromium():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return name
    return None


def browse(browser, profile, arguments):
    command = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    result = subprocess.run(command + arguments, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError("chromium failed: %s" % result.stderr.decode("utf-8", "replace")[-2000:])
    return result.stdout.decode("utf-8")


def page_of(binary, journal, page):
    result = subprocess.run([binary, "--summary", journal, "--html", page], capture_output=True)
    if result.returncode != 0:
        raise RuntimeError("boxmend --summary --html ended with %d: %s"
                           % (result.returncode, result.stdout))


def sample_journal(binary, work):
    store = os.path.join(work, "store")
    shutil.copytree(os.path.join(SOURCE, "examples", "store"), store)
    journal = os.path.join(work, "sample.jsonl")
    subprocess.run([binary, "/F", "/E", "/C"], cwd=store, check=True, capture_output=True,
                   env=dict(os.environ, BOXMEND_DRIVE_C=store, BOXMEND_JOURNAL=journal))
    return journal


def hostile_journal(work):
    journal = os.path.join(work, "hostile.jsonl")
    run = "<b id=start>2027</b>"
    box = "C:\\<img src=x onerror=alert(1)>\\<script>alert(2)</script>"
    records = [
        {"run": run, "event": "locked", "dos_path": box + ".BSY", "from_dos_path": box + ".FLD",
         "size": 10},
        {"run": run, "event": "header_repaired", "dos_path": box + ".BSY",
         "rule": "<iframe src=https://example.org></iframe>"},
        {"run": run, "event": "repaired", "dos_path": box + ".BSY", "size_before": 10,
         "size_after": 9},
    ]
    with open(journal, "w", encoding="utf-8") as f:
        for record in records:
            f.write(json.dumps(record) + "\n")
    return journal


def main():
    binary = os.path.abspath(sys.argv[1])
    out = os.path.abspath(sys.argv[2])
    browser = chromium()
    if browser is None:
        print("summary page: skipped, no Chromium (apt-get install chromium)")
        return 0
    os.makedirs(out, exist_ok=True)
    failures = []
    work = tempfile.mkdtemp(prefix="boxmend-page-")
    try:
        page = os.path.join(out, "summary-page.html")
        page_of(binary, sample_journal(binary, work), page)
        dom = browse(browser, os.path.join(work, "profile-dom"), ["--dump-dom", "file://" + page])
        for figure, label in SAMPLE_TOTALS:
            text = ('<span class="figure">%s</span><span class="label">%s</span>' % (figure, label))
            if text not in dom:
                failures.append("the page's DOM lacks the total %s %s" % (figure, label))
        if "<script" in dom:
            failures.append("the page's DOM holds a script")
        for width, height in WIDTHS:
            shot = os.path.join(out, "summary-page-%d.png" % width)
            if os.path.exists(shot):
                os.unlink(shot)
            browse(browser, os.path.join(work, "profile-%d" % width),
                   ["--hide-scrollbars", "--window-size=%d,%d" % (width, height),
                    "--screenshot=" + shot, "file://" + page])
            with open(shot, "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    failures.append("no screenshot at width %d" % width)
        hostile = os.path.join(work, "hostile.html")
        page_of(binary, hostile_journal(work), hostile)
        dom = browse(browser, os.path.join(work, "profile-hostile"),
                     ["--dump-dom", "file://" + hostile])
        for element in ("<img", "<script", "<iframe", "<b id"):
            if element in dom:
                failures.append("the hostile journal's page holds an element %s" % element)
        if "&lt;IMG SRC=X ONERROR=ALERT(1)&gt;" not in dom:  # mailboxes are upper-cased
            failures.append("the hostile journal's path is not shown as text")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED " + failure)
    print("summary page: %s (screenshots in %s)" % ("FAILED" if failures else "ok", out))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
