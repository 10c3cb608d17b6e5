#!/usr/bin/env python3
"""The system calls of one default run over a generated store, per mailbox and by call, and
which of them leave no trace in any file.

Usage: store_calls.py BINARY [DIRECTORIES MAILBOXES]     (default 10 50)

Generates the store (bench/generators/store.py), runs BINARY over one copy under
`strace -f -c` (the counts) and over another under `strace -f` (every call, to tell whose
it is), checks both trees against each other and against what the generator expects, and
prints Markdown: the calls per mailbox by call, for every mailbox and for the unchanged,
rewritten and set-aside ones, and the calls that change nothing in any file:

- an empty NAME.BAK made and erased: its create, close and unlink, and every other call on
  it, in a mailbox whose copy is thrown away (nothing was written to it);
- the lock taken and given back with nothing done in between: a NAME.FLD -> NAME.BSY rename
  undone by NAME.BSY -> NAME.FLD, when the same mailbox is locked again later in the run
  (the folder file check's lock, then the purge's);
- a status query (newfstatat, lgetxattr, fgetxattr) of a path asked the same question
  before with no call that changes files since: its answer cannot differ unless another
  program changed the store meanwhile.

A call is the mailbox's when its path names the mailbox's files or it works on a handle
opened on them; a call on the mailbox's directory (its flush, a status query) is the
mailbox's when it comes while that mailbox is being worked on; the rest (the listing of
directories, the control files, the report) is the run's own, shown per mailbox.
"""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BOX = re.compile(r"/(P\d+)/(U\d+)\.([A-Z]{3})$")
CALL = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\w+)")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A descriptor as `strace -y` shows it, with its path; and one followed by a name relative to it
# (the program opens and renames by names below a directory it opened).
FD = re.compile(r"(\d+|AT_FDCWD)<[^>]*>")
FD_AND_NAME = re.compile(r'(^|, )(\d+)<([^>]*)>, "((?:[^"\\]|\\.)+)"')
# The calls whose string after a descriptor is a name relative to it (not bytes to write).
AT_CALLS = {"openat", "openat2", "newfstatat", "unlinkat", "mkdirat", "renameat", "renameat2",
            "linkat", "readlinkat", "faccessat", "faccessat2", "fchownat"}
OPENS = ("openat", "openat2")
QUERIES = {"newfstatat", "lgetxattr", "fgetxattr", "statfs", "getdents64", "pread64", "read",
           "access", "readlink", "getcwd", "lseek"}
CHANGES = {"renameat2", "renameat", "rename", "unlink", "unlinkat", "pwrite64", "write", "fsync",
           "fdatasync", "ftruncate", "fsetxattr", "lsetxattr", "mkdir", "rmdir"}


def run(binary, root, *prefix):
    with open(os.devnull, "wb") as null:
        subprocess.run(list(prefix) + [binary], cwd=root, check=True, stdout=null,
                       env=dict(os.environ, BOXMEND_DRIVE_C=root))


def kinds(before, after):
    """Each mailbox ("P000/U00000"): K left as it was, C rewritten, A set aside."""
    result = {}
    pop = os.path.join(before, "MAVO", "POP")
    for directory in sorted(os.listdir(pop)):
        for name in sorted(os.listdir(os.path.join(pop, directory))):
            if not name.endswith(".FLD"):
                continue
            key = "%s/%s" % (directory, name[:-4])
            old = os.path.join(pop, directory, name)
            new = os.path.join(after, "MAVO", "POP", directory, name)
            if not os.path.exists(new):
                result[key] = "A"
            else:
                with open(old, "rb") as f, open(new, "rb") as g:
                    result[key] = "K" if f.read() == g.read() else "C"
    return result


def calls_by_owner(trace):
    """(owner, call, wasted) for every call of the trace; owner is a mailbox or None."""
    handles = {}      # fd -> (mailbox, file) or ("dir", directory)
    current = None    # the mailbox being worked on
    events = []
    for line in open(trace, errors="replace"):
        m = CALL.match(line)
        if not m:
            continue
        name, args, ret = m.group(2), m.group(3), m.group(4)
        # A name relative to a directory's descriptor becomes the whole path; a descriptor
        # alone stays a number.
        if name in AT_CALLS:
            args = FD_AND_NAME.sub(lambda f: '%s"%s/%s"' % (f.group(1), f.group(3), f.group(4))
                                   if not f.group(4).startswith("/") else f.group(0), args)
        args = FD.sub(r"\1", args)
        paths = STRING.findall(args)
        owner, files = None, []
        for path in paths:
            b = BOX.search(path)
            if b:
                owner = "%s/%s" % (b.group(1), b.group(2))
                files.append(path)
        fd = None
        first = args.split(",", 1)[0].strip()
        if first.isdigit():  # a call on a handle: whose the handle is
            fd = int(first)
            held = handles.get(fd)
            owner, files = None, []
            if held and held[0] != "dir":
                owner, files = held[0], [held[1]]
            elif held and current and held[1] == current.split("/")[0]:
                owner = current
        elif owner is None and paths and current:
            # The mailbox's directory, or the drive (its free space), while the mailbox is
            # worked on; another mailbox directory ends the work on it.
            last = paths[0].rstrip("/").rsplit("/", 1)[-1]
            if last == current.split("/")[0] or not re.fullmatch(r"P\d+", last):
                owner = current
            else:
                current = None
        if owner and files:
            current = owner
        if name in OPENS and ret.isdigit():
            if files:
                handles[int(ret)] = (owner, files[0], "O_CREAT" in args)
            elif paths:
                handles[int(ret)] = ("dir", paths[-1].rstrip("/").rsplit("/", 1)[-1])
        events.append({"call": name, "owner": owner, "files": files, "fd": fd, "args": args,
                       "ret": ret, "handle": handles.get(fd) if fd is not None else None})
        if name == "close" and fd is not None:
            handles.pop(fd, None)
    return events


def mark_wasted(events):
    """Sets "wasted" on the calls that change nothing in any file (see the module's text)."""
    # An empty NAME.BAK: made, never written, erased.
    by_bak = collections.defaultdict(list)
    for i, e in enumerate(events):
        for path in e["files"]:
            if path.endswith(".BAK"):
                by_bak[path].append(i)
        h = e["handle"]
        if h and h[0] != "dir" and h[1].endswith(".BAK"):
            by_bak[h[1]].append(i)
    for path, indices in by_bak.items():
        # Cut the calls into lives of the file: each starts at its create.
        life = []
        for i in indices + [None]:
            e = events[i] if i is not None else None
            starts = e is not None and e["call"] in OPENS and "O_CREAT" in e["args"]
            if (starts or e is None) and life:
                written = any(events[j]["call"] in ("pwrite64", "write") for j in life)
                renamed = any(events[j]["call"] == "renameat2" for j in life)
                if not written and not renamed:
                    for j in life:
                        events[j]["wasted"] = "empty NAME.BAK made and erased"
                life = []
            if e is not None:
                life.append(i)
    # A lock undone with nothing between, when the mailbox is locked again later.
    locks = collections.defaultdict(list)
    for i, e in enumerate(events):
        if e["call"] == "renameat2" and len(e["files"]) == 2 and e["ret"] == "0":
            locks[e["owner"]].append((i, e["files"][0][-3:], e["files"][1][-3:]))
    for owner, renames in locks.items():
        for (i, a, b), (j, c, d) in zip(renames, renames[1:]):
            later = [r for r in renames if r[0] > j and r[1:] == ("FLD", "BSY")]
            if (a, b) == ("FLD", "BSY") and (c, d) == ("BSY", "FLD") and later:
                between = [k for k in range(i + 1, j) if events[k]["owner"] == owner
                           and events[k]["call"] in CHANGES]
                if not between:
                    events[i]["wasted"] = events[j]["wasted"] = \
                        "lock and unlock of the folder file check, locked again by the purge"
    # A status query asked again with nothing changed in any file since.
    asked = set()
    for e in events:
        if e["call"] in CHANGES or (e["call"] in OPENS and "O_CREAT" in e["args"]):
            asked.clear()
            continue
        if e["call"] in ("newfstatat", "lgetxattr", "fgetxattr") and "wasted" not in e:
            key = (e["call"], e["args"] if e["fd"] is None else
                   (e["handle"][1] if e["handle"] else e["args"]))
            if key in asked:
                e["wasted"] = "status asked again, nothing changed since"
            asked.add(key)


def main():
    binary = os.path.realpath(sys.argv[1])
    directories, mailboxes = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (10, 50)
    count = directories * mailboxes
    work = tempfile.mkdtemp(prefix="boxmend-calls-")
    try:
        store = os.path.join(work, "store")
        subprocess.run([sys.executable, os.path.join(HERE, "generators", "store.py"), store,
                        str(directories), str(mailboxes)], check=True)
        counted, traced = os.path.join(work, "counted"), os.path.join(work, "traced")
        shutil.copytree(store, counted, symlinks=True)
        shutil.copytree(store, traced, symlinks=True)
        summary, trace = os.path.join(work, "summary.txt"), os.path.join(work, "trace.txt")
        run(binary, counted, "strace", "-f", "-c", "-o", summary)
        run(binary, traced, "strace", "-f", "-qq", "-y", "-o", trace)
        subprocess.run([sys.executable, os.path.join(HERE, "peers", "check_store.py"), counted,
                        store + ".expected"], check=True)
        subprocess.run(["diff", "-r", counted, traced], check=True)
        kind = kinds(store, counted)

        totals = {}
        for line in open(summary):
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                totals[fields[-1]] = int(fields[3])
        events = calls_by_owner(trace)
        mark_wasted(events)
        per_kind = collections.Counter(kind.values())
        table = collections.defaultdict(collections.Counter)   # call -> column -> calls
        wasted = collections.defaultdict(collections.Counter)  # reason -> call -> calls
        for e in events:
            column = kind.get(e["owner"], "run") if e["owner"] else "run"
            table[e["call"]][column] += 1
            table[e["call"]]["traced"] += 1
            if "wasted" in e:
                table[e["call"]]["wasted"] += 1
                wasted[e["wasted"]][e["call"]] += 1
                wasted[e["wasted"]]["kind " + column] += 1

        def per(calls, n):
            return "%.2f" % (calls / n) if n else "-"

        out = []
        put = out.append
        put("System calls of one default run over a %d x %d store (%d mailboxes: %d left as they"
            % (directories, mailboxes, count, per_kind["K"]))
        put("were, %d rewritten, %d set aside), per mailbox: \"all\" is the `strace -f -c` count of"
            % (per_kind["C"], per_kind["A"]))
        put("the run divided by the mailboxes; the next columns are the calls that are a")
        put("mailbox's own (by path, handle, or its directory while it is worked on, from a")
        put("second run under `strace -f`), per mailbox of each kind, and the run's own (listing,")
        put("control files, report) per mailbox; \"no effect\" counts, per mailbox, the calls")
        put("that change nothing in any file (below). Generated by `bench/store_calls.py`.")
        put("")
        put("| call | all | unchanged mailbox | rewritten mailbox | set-aside mailbox | the run's own | no effect | effect on files |")
        put("|---|---:|---:|---:|---:|---:|---:|---|")
        order = sorted(totals, key=lambda c: -totals[c])
        for call in order:
            if totals[call] / count < 0.01:
                continue
            t = table.get(call, collections.Counter())
            effect = ("none (a query)" if call in QUERIES else
                      "changes files" if call in CHANGES or call in OPENS else "none")
            if call in OPENS:
                effect = "makes a file when it creates one; else none"
            if call == "write":
                effect = "the report (standard output)"
            if call in ("fsync", "fdatasync"):
                effect = "makes what was written durable"
            put("| %s | %.2f | %s | %s | %s | %s | %s | %s |" % (
                call, totals[call] / count, per(t["K"], per_kind["K"]), per(t["C"], per_kind["C"]),
                per(t["A"], per_kind["A"]), per(t["run"], count), per(t["wasted"], count), effect))
        differ = ["%s %d counted, %d traced" % (call, totals[call], table[call]["traced"])
                  for call in order if table[call]["traced"] != totals[call]]
        total = sum(totals.values())
        traced_total = sum(t["traced"] for t in table.values())
        wasted_total = sum(t["wasted"] for t in table.values())
        put("| **total** | **%.2f** | %s | %s | %s | %s | **%s** | |" % (
            total / count,
            per(sum(t["K"] for t in table.values()), per_kind["K"]),
            per(sum(t["C"] for t in table.values()), per_kind["C"]),
            per(sum(t["A"] for t in table.values()), per_kind["A"]),
            per(sum(t["run"] for t in table.values()), count), per(wasted_total, count)))
        put("")
        put("The calls with no effect on any file, per mailbox of the run (and per mailbox of the")
        put("kind they occur in):")
        put("")
        put("| what | calls per mailbox | by call | where |")
        put("|---|---:|---|---|")
        names = {"K": "unchanged", "C": "rewritten", "A": "set aside", "run": "the run's own"}
        for reason, calls in sorted(wasted.items(), key=lambda r: -sum(
                v for k, v in r[1].items() if not k.startswith("kind "))):
            n = sum(v for k, v in calls.items() if not k.startswith("kind "))
            by_call = ", ".join("%s %.2f" % (k, v / count) for k, v in calls.most_common()
                                if not k.startswith("kind "))
            where = ", ".join(
                "%s %s per mailbox" % (names[k[5:]], per(v, count)) if k[5:] == "run" else
                "%s %s per such mailbox" % (names[k[5:]], per(v, per_kind[k[5:]]))
                for k, v in calls.most_common() if k.startswith("kind "))
            put("| %s | %.2f | %s | %s |" % (reason, n / count, by_call, where))
        put("")
        put("The traced run made %d calls, the counted one %d; both left the same tree, the one"
            % (traced_total, total))
        put("the generator expects. The calls that differ between the two runs: %s (the number"
            % ("; ".join(differ) or "none"))
        put("of user.DOSATTRIB queries changes from run to run over the same store, with its")
        put("timing).")
        print("\n".join(out))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
