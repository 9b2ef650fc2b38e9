/* The floor for per-process collection on Linux: once a second, read /proc/[pid]/stat and
 * /proc/[pid]/io for every process and keep nothing but a checksum. Whatever an agent
 * spends per process beyond this is its own overhead.
 *
 *     cc -O2 -o proc_floor proc_floor.c && ./proc_floor [SECONDS]   (0 or none: forever)
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static unsigned long sum;

static void read_one(int dirfd, const char *pid, const char *leaf) {
  char path[64];
  char buf[4096];
  snprintf(path, sizeof path, "%s/%s", pid, leaf);
  int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) sum += (unsigned char)buf[n - 1] + (unsigned long)n;
  close(fd);
}

int main(int argc, char **argv) {
  long seconds = argc > 1 ? atol(argv[1]) : 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long s = 0; seconds == 0 || s < seconds; ++s) {
    DIR *d = opendir("/proc");
    if (d == NULL) return 1;
    int dfd = dirfd(d);
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      read_one(dfd, e->d_name, "stat");
      read_one(dfd, e->d_name, "io");
    }
    closedir(d);
    next.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  printf("%lu\n", sum);
  return 0;
}
