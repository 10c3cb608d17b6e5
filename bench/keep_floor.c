/* keep_floor.c: the least a crash-safe purge that keeps what it drops must do, given which
 * bytes survive: floor.c (the shared floor of a purge), with the dropped bytes also written
 * and flushed.
 *
 *   keep_floor MAILBOX RANGES KEPT [BUFFER_KIB]
 *
 * RANGES holds the "offset length" lines of the bytes that stay (ranges.py), in order. The
 * program reads the whole mailbox with read(2) in BUFFER_KIB chunks (default 256), writes the
 * surviving bytes straight from the read buffer to MAILBOX.new (O_EXCL, same directory) and
 * every other byte to KEPT (O_EXCL, in a directory that exists), fsyncs KEPT and its
 * directory, fsyncs the copy and its directory, unlinks the mailbox and renames the copy into
 * its place. When the ranges cover the whole mailbox nothing is dropped: it only reads. No
 * lock renames, no parsing, no run tree: only the I/O that the job cannot avoid. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char *what) { perror(what); exit(1); }

static void write_all(int fd, const char *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) die("write");
    p += w; n -= (size_t)w;
  }
}

static void sync_dir_of(const char *path) {
  char buf[4096];
  snprintf(buf, sizeof buf, "%s", path);
  int d = open(dirname(buf), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) die("open directory");
  if (fsync(d) < 0) die("fsync directory");
  close(d);
}

int main(int argc, char **argv) {
  if (argc < 4) { fprintf(stderr, "usage: keep_floor MAILBOX RANGES KEPT [BUFFER_KIB]\n"); return 2; }
  const char *box = argv[1];
  size_t bufsize = (argc > 4 ? (size_t)atol(argv[4]) : 256) * 1024;
  FILE *rf = fopen(argv[2], "r");
  if (!rf) die("ranges");
  size_t cap = 1024, n = 0;
  long long *off = malloc(cap * sizeof *off), *len = malloc(cap * sizeof *len);
  long long o, l, kept = 0;
  while (fscanf(rf, "%lld %lld", &o, &l) == 2) {
    if (n == cap) { cap *= 2; off = realloc(off, cap * sizeof *off); len = realloc(len, cap * sizeof *len); }
    off[n] = o; len[n] = l; kept += l; n++;
  }
  fclose(rf);
  int in = open(box, O_RDONLY | O_CLOEXEC);
  if (in < 0) die("open mailbox");
  struct stat st;
  if (fstat(in, &st) < 0) die("fstat");
  char *buf = malloc(bufsize);
  if (n == 1 && off[0] == 0 && kept == st.st_size) {  /* nothing dropped: read only */
    ssize_t r;
    while ((r = read(in, buf, bufsize)) > 0) {}
    if (r < 0) die("read");
    return 0;
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.new", box);
  int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) die("create copy");
  int dropped = open(argv[3], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (dropped < 0) die("create kept file");
  long long pos = 0;
  size_t i = 0;
  for (;;) {
    ssize_t r = read(in, buf, bufsize);
    if (r < 0) die("read");
    if (r == 0) break;
    long long end = pos + r, at = pos;
    /* Each surviving range within the buffer goes to the copy, what lies between to KEPT. */
    while (i < n && off[i] < end) {
      long long a = off[i] > pos ? off[i] : pos;
      long long b = off[i] + len[i] < end ? off[i] + len[i] : end;
      if (a > at) write_all(dropped, buf + (at - pos), (size_t)(a - at));
      if (b > a) write_all(out, buf + (a - pos), (size_t)(b - a));
      at = b > at ? b : at;
      if (off[i] + len[i] <= end) i++; else break;
    }
    if (end > at && (i >= n || off[i] >= end)) write_all(dropped, buf + (at - pos), (size_t)(end - at));
    pos = end;
  }
  if (fsync(dropped) < 0) die("fsync kept file");
  if (close(dropped) < 0) die("close kept file");
  sync_dir_of(argv[3]);
  if (fsync(out) < 0) die("fsync copy");
  if (close(out) < 0) die("close copy");
  sync_dir_of(box);
  close(in);
  if (unlink(box) < 0) die("unlink mailbox");
  if (rename(tmp, box) < 0) die("rename copy");
  return 0;
}
