/* For the benchmark only: fsync and fdatasync that return at once, preloaded into one timed
 * run to show how much of a run's time is the wait for the disk to confirm its copies.
 * Never used by the product or its tests. */
int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}
