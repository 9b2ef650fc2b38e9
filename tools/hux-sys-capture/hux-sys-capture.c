/*
 * hux-sys-capture: saves what hux-os-metrics reads on a FreeBSD host, so the host can be
 * replayed elsewhere through every collector and the variables report (hux-sys-replay).
 *
 * It needs only the base system. On the host:
 *
 *     cc -O2 -Wall -o hux-sys-capture hux-sys-capture.c
 *     ./hux-sys-capture -n 3 -o host.capture          (3 snapshots, 1 s apart)
 *
 * A C program rather than a sh script around sysctl(8): the collectors read binary values
 * (kern.cp_times, kern.devstat.all, vm.loadavg, the kinfo_proc records of the process
 * table), and sysctl -b prints a value's bytes but not its kind or format, cannot read
 * kern.proc.proc (a node with a handler), and would fork once per variable of a tree of
 * thousands; ps(1) and procstat(1) print text, not the records the process tracker decodes.
 * Here every value comes from sysctl(3) exactly as the agent reads it, the tree is walked
 * with the same meta-queries (0.2 next, 0.1 name, 0.4 format) as the variables report, and
 * the interfaces come from getifaddrs(3) as the network collector lists them.
 *
 * Output, one line per variable, in the text form the tests' fixture sysctl loads:
 *     <name> <format> kind=0x<kind> <value bytes in hex, 8 bytes per word>
 * (format "-" when the kernel gives none), "@interface <name> index=.. flags=0x.. type=0x..
 * mtu=.. addr=<hex>" per network interface, and '#' comments. A name given again is that
 * variable's next snapshot: the first snapshot is the whole tree, the later ones repeat the
 * variables the collectors read every second, kern.proc.proc (the process table) included.
 * Values of other opaque variables are left out (their line has no bytes): nothing reads
 * them, and some hold kernel addresses.
 */

#if defined(__FreeBSD__)
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_dl.h>
#else
/* Elsewhere only for its tests: sysctl(3) and the interface list over a fixture. */
#include "capture_shim.h"
#endif

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The release this file belongs to: the project's build gives it; a host that compiles the
 * file alone gets "unknown". */
#ifndef HUX_VERSION
#define HUX_VERSION "unknown"
#endif

#define MAX_OID 24               /* CTL_MAXNAME */
#define MAX_WALK 200000          /* far more than any kernel's tree; ends a looping walk */
#define MAX_VALUE (64 * 1024)    /* larger scalar values are not reported by anyone */
#define MAX_TABLE (256u << 20)   /* the process table of a very large host */
#define KIND_TYPE_MASK 0xfu
#define KIND_NODE 1u
#define KIND_OPAQUE 5u

/* Read every snapshot: what the collectors read each second (and the page size). */
static const char *const tick_names[] = {
    "kern.cp_times",
    "vm.loadavg",
    "kern.devstat.all",
    "vm.stats.vm.v_page_count",
    "vm.stats.vm.v_wire_count",
    "vm.stats.vm.v_active_count",
    "vm.stats.vm.v_inactive_count",
    "vm.stats.vm.v_cache_count",
    "vm.stats.vm.v_free_count",
    "vm.stats.vm.v_swappgsin",
    "vm.stats.vm.v_swappgsout",
    "kern.proc.proc",
};
/* Opaque values kept in the first snapshot besides those above. */
static const char *const opaque_names[] = {
    "kern.clockrate",
    "kern.boottime",
    "kern.cp_time",
    "hw.pagesize",
};

struct names {
  char **v;
  size_t n, cap;
};

static int listed(const char *name, const char *const *list, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i) {
    if (strcmp(name, list[i]) == 0) {
      return 1;
    }
  }
  return 0;
}

static int names_has(const struct names *s, const char *name) {
  size_t i;
  for (i = 0; i < s->n; ++i) {
    if (strcmp(s->v[i], name) == 0) {
      return 1;
    }
  }
  return 0;
}

static int names_add(struct names *s, const char *name) {
  if (s->n == s->cap) {
    size_t cap = s->cap ? s->cap * 2 : 64;
    char **v = realloc(s->v, cap * sizeof *v);
    if (v == NULL) {
      return -1;
    }
    s->v = v;
    s->cap = cap;
  }
  s->v[s->n] = strdup(name);
  if (s->v[s->n] == NULL) {
    return -1;
  }
  s->n++;
  return 0;
}

static void names_free(struct names *s) {
  size_t i;
  for (i = 0; i < s->n; ++i) {
    free(s->v[i]);
  }
  free(s->v);
  s->v = NULL;
  s->n = s->cap = 0;
}

/* The mac_stats counters of network drivers: "dev.<driver>.<unit>.mac_stats.<counter>". */
static int is_mac_stat(const char *name) {
  return strncmp(name, "dev.", 4) == 0 && strstr(name, ".mac_stats.") != NULL;
}

/* A name that fits one word of a line (the loader splits at blanks, '#' starts a comment). */
static int printable_name(const char *name) {
  const unsigned char *p;
  if (*name == '\0' || *name == '@') {
    return 0;
  }
  for (p = (const unsigned char *)name; *p; ++p) {
    if (*p <= ' ' || *p >= 0x7f || *p == '#') {
      return 0;
    }
  }
  return 1;
}

/* Reads a value by MIB into a fresh buffer, growing it while the value grows under us. */
static int read_mib(const int *mib, unsigned len, unsigned char **out, size_t *outlen,
                    size_t limit) {
  size_t size = 0;
  int attempt;
  *out = NULL;
  *outlen = 0;
  if (sysctl(mib, len, NULL, &size, NULL, 0) != 0) {
    return -1;
  }
  for (attempt = 0; attempt < 8; ++attempt) {
    unsigned char *buf;
    size_t got;
    size += size / 4 + 64; /* tables grow between the probe and the read */
    if (size > limit) {
      errno = EFBIG;
      return -1;
    }
    buf = malloc(size);
    if (buf == NULL) {
      return -1;
    }
    got = size;
    if (sysctl(mib, len, buf, &got, NULL, 0) == 0) {
      *out = buf;
      *outlen = got;
      return 0;
    }
    free(buf);
    if (errno != ENOMEM) {
      return -1;
    }
  }
  return -1;
}

static int name_to_mib(const char *name, int *mib, unsigned *len) {
  size_t n = MAX_OID;
  if (sysctlnametomib(name, mib, &n) != 0) {
    return -1;
  }
  *len = (unsigned)n;
  return 0;
}

/* The kind and format of an OID (meta-query 0.4). */
static int oid_format(const int *oid, unsigned len, unsigned *kind, char *fmt, size_t fmtlen) {
  int q[MAX_OID + 2];
  unsigned char buf[1024];
  size_t size = sizeof buf;
  q[0] = 0;
  q[1] = 4;
  memcpy(q + 2, oid, len * sizeof(int));
  if (sysctl(q, len + 2, buf, &size, NULL, 0) != 0 || size < sizeof(unsigned)) {
    return -1;
  }
  memcpy(kind, buf, sizeof(unsigned));
  size -= sizeof(unsigned);
  if (size >= fmtlen) {
    size = fmtlen - 1;
  }
  memcpy(fmt, buf + sizeof(unsigned), size);
  fmt[size] = '\0';
  return 0;
}

static void put_line(FILE *out, const char *name, const char *fmt, unsigned kind,
                     const unsigned char *value, size_t len) {
  size_t i;
  int blank = 0;
  const char *f;
  for (f = fmt; *f; ++f) {
    if ((unsigned char)*f <= ' ' || *f == '#') {
      blank = 1;
    }
  }
  fprintf(out, "%s %s kind=0x%08x", name, fmt[0] == '\0' || blank ? "-" : fmt, kind);
  for (i = 0; i < len; ++i) {
    if (i % 8 == 0) {
      fputc(' ', out);
    }
    fprintf(out, "%02x", value[i]);
  }
  fputc('\n', out);
}

/* One variable by name: its line, or a comment saying why there is none. */
static void capture_name(FILE *out, const char *name) {
  int mib[MAX_OID];
  unsigned len = 0, kind = 0;
  char fmt[256];
  unsigned char *value = NULL;
  size_t vlen = 0;
  if (name_to_mib(name, mib, &len) != 0) {
    fprintf(out, "# %s: %s\n", name, strerror(errno));
    return;
  }
  if (oid_format(mib, len, &kind, fmt, sizeof fmt) != 0) {
    kind = KIND_OPAQUE;
    strcpy(fmt, "S");
  }
  if (read_mib(mib, len, &value, &vlen, MAX_TABLE) != 0) {
    fprintf(out, "# %s: %s\n", name, strerror(errno));
    return;
  }
  put_line(out, name, fmt, kind, value, vlen);
  free(value);
}

/* The whole tree, in the kernel's order; remembers the per-second names it met. */
static int walk(FILE *out, struct names *seen, struct names *macstats) {
  int oid[MAX_OID], q[MAX_OID + 2];
  unsigned len = 1;
  long visited = 0;
  oid[0] = 1;
  for (;;) {
    int next[MAX_OID];
    size_t size = sizeof next;
    char name[1024], fmt[256];
    unsigned kind = 0, type;
    unsigned char *value = NULL;
    size_t vlen = 0;
    q[0] = 0;
    q[1] = 2; /* next */
    memcpy(q + 2, oid, len * sizeof(int));
    if (sysctl(q, len + 2, next, &size, NULL, 0) != 0) {
      return 0; /* the end of the tree */
    }
    if (++visited > MAX_WALK) {
      fprintf(out, "# walk stopped after %d variables\n", MAX_WALK);
      return 0;
    }
    len = (unsigned)(size / sizeof(int));
    memcpy(oid, next, size);
    q[1] = 1; /* name */
    memcpy(q + 2, oid, len * sizeof(int));
    size = sizeof name - 1;
    if (sysctl(q, len + 2, name, &size, NULL, 0) != 0) {
      continue;
    }
    name[size] = '\0';
    if (!printable_name(name) || oid_format(oid, len, &kind, fmt, sizeof fmt) != 0) {
      continue;
    }
    type = kind & KIND_TYPE_MASK;
    if (listed(name, tick_names, sizeof tick_names / sizeof *tick_names) ||
        listed(name, opaque_names, sizeof opaque_names / sizeof *opaque_names)) {
      if (read_mib(oid, len, &value, &vlen, MAX_TABLE) != 0) {
        fprintf(out, "# %s: %s\n", name, strerror(errno));
        continue;
      }
      if (names_add(seen, name) != 0) {
        return -1;
      }
    } else if (type != KIND_NODE && type != KIND_OPAQUE) {
      if (read_mib(oid, len, &value, &vlen, MAX_VALUE) != 0) {
        continue; /* unreadable here: the report leaves it out too */
      }
    }
    put_line(out, name, fmt, kind, value, vlen);
    free(value);
    if (is_mac_stat(name) && !names_has(macstats, name) && names_add(macstats, name) != 0) {
      return -1;
    }
  }
}

static void put_interface(FILE *out, const char *name, unsigned index, unsigned flags,
                          unsigned type, unsigned mtu, const unsigned char *addr, size_t alen) {
  size_t i;
  if (!printable_name(name)) {
    return;
  }
  fprintf(out, "@interface %s index=%u flags=0x%x type=0x%x mtu=%u addr=", name, index, flags,
          type, mtu);
  for (i = 0; i < alen; ++i) {
    fprintf(out, "%02x", addr[i]);
  }
  if (alen == 0) {
    fputc('-', out);
  }
  fputc('\n', out);
}

#if defined(__FreeBSD__)
/* One line per interface, from its link-level (AF_LINK) address, in the kernel's order. */
static int interfaces(FILE *out) {
  struct ifaddrs *list, *ifa;
  if (getifaddrs(&list) != 0) {
    fprintf(out, "# getifaddrs: %s\n", strerror(errno));
    return 0;
  }
  for (ifa = list; ifa != NULL; ifa = ifa->ifa_next) {
    const struct sockaddr_dl *sdl;
    unsigned mtu = 0;
    if (ifa->ifa_addr == NULL || ifa->ifa_addr->sa_family != AF_LINK) {
      continue;
    }
    sdl = (const struct sockaddr_dl *)(const void *)ifa->ifa_addr;
    if (ifa->ifa_data != NULL) {
      mtu = (unsigned)((const struct if_data *)ifa->ifa_data)->ifi_mtu;
    }
    put_interface(out, ifa->ifa_name, sdl->sdl_index, ifa->ifa_flags, sdl->sdl_type, mtu,
                  (const unsigned char *)LLADDR(sdl), sdl->sdl_alen);
  }
  freeifaddrs(list);
  return 0;
}
#define pause_seconds(s) sleep(s)
#else
static int interfaces(FILE *out) { return capture_shim_interfaces(out, put_interface); }
#define pause_seconds(s) capture_shim_pause(s)
#endif

static void usage(FILE *to) {
  fprintf(to,
          "usage: hux-sys-capture [-n SNAPSHOTS] [-i SECONDS] [-o FILE]\n"
          "       hux-sys-capture --version\n"
          "  -n  snapshots of the per-second variables (default 3; rates need two)\n"
          "  -i  seconds between snapshots (default 1)\n"
          "  -o  write to FILE instead of standard output\n");
}

static int number(const char *s, long lo, long hi, long *v) {
  char *end;
  errno = 0;
  *v = strtol(s, &end, 10);
  return errno == 0 && *s != '\0' && *end == '\0' && *v >= lo && *v <= hi;
}

int main(int argc, char **argv) {
  long snapshots = 3, interval = 1;
  const char *path = NULL;
  FILE *out = stdout;
  struct names seen = {NULL, 0, 0}, macstats = {NULL, 0, 0};
  char host[256] = "", release[256] = "";
  size_t size;
  time_t now = time(NULL);
  char when[64];
  long s;
  size_t i;
  int c, rc = 0;

  /* As every program of the suite answers it; getopt knows only the short options. */
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("hux-sys-capture version %s\n", HUX_VERSION);
    return 0;
  }
  optind = 1;
  while ((c = getopt(argc, argv, "n:i:o:h")) != -1) {
    switch (c) {
      case 'n':
        if (!number(optarg, 1, 3600, &snapshots)) {
          usage(stderr);
          return 2;
        }
        break;
      case 'i':
        if (!number(optarg, 0, 3600, &interval)) {
          usage(stderr);
          return 2;
        }
        break;
      case 'o':
        path = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind != argc) {
    usage(stderr);
    return 2;
  }
  if (path != NULL && (out = fopen(path, "w")) == NULL) {
    fprintf(stderr, "hux-sys-capture: %s: %s\n", path, strerror(errno));
    return 1;
  }

  size = sizeof host - 1;
  if (sysctlbyname("kern.hostname", host, &size, NULL, 0) != 0) {
    size = 0;
  }
  host[size] = '\0';
  size = sizeof release - 1;
  if (sysctlbyname("kern.osrelease", release, &size, NULL, 0) != 0) {
    size = 0;
  }
  release[size] = '\0';
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime(&now));
  fprintf(out, "# hux-sys-capture of %s (FreeBSD %s) at %s: %ld snapshots %ld s apart\n",
          printable_name(host) ? host : "?", printable_name(release) ? release : "?", when,
          snapshots, interval);

  if (interfaces(out) != 0 || walk(out, &seen, &macstats) != 0) {
    rc = 1;
  }
  /* What the walk did not meet (kern.proc.proc may not be listed as a leaf) by name. */
  for (i = 0; rc == 0 && i < sizeof tick_names / sizeof *tick_names; ++i) {
    if (!names_has(&seen, tick_names[i])) {
      capture_name(out, tick_names[i]);
    }
  }
  for (s = 1; rc == 0 && s < snapshots; ++s) {
    pause_seconds((unsigned)interval);
    fprintf(out, "# snapshot %ld\n", s + 1);
    for (i = 0; i < sizeof tick_names / sizeof *tick_names; ++i) {
      capture_name(out, tick_names[i]);
    }
    for (i = 0; i < macstats.n; ++i) {
      capture_name(out, macstats.v[i]);
    }
  }
  names_free(&seen);
  names_free(&macstats);
  if (fflush(out) != 0 || ferror(out)) {
    fprintf(stderr, "hux-sys-capture: write: %s\n", strerror(errno));
    rc = 1;
  }
  if (path != NULL) {
    fclose(out);
  }
  if (rc != 0) {
    fprintf(stderr, "hux-sys-capture: out of memory\n");
  }
  return rc;
}
