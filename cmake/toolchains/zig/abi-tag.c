/*
 * FreeBSD's ABI note (NT_FREEBSD_ABI_TAG): the kernel takes the binary's FreeBSD version
 * (p_osrel) from it, and with it which behaviour of each system call the binary expects; a
 * binary without one is run as one built for an unknown, old release. Zig's start files carry
 * the note in a link-once group together with the feature notes, and an optimised link keeps
 * one of those notes only, so every program links this object too (scripts/freebsd-deps.sh
 * builds it; cmake/toolchains/zig-freebsd14.cmake adds it to every link).
 */
#include <sys/param.h>

#define NT_FREEBSD_ABI_TAG 1

static const struct {
  int namesz;
  int descsz;
  int type;
  char name[8];
  int desc;
} hux_freebsd_abi_tag __attribute__((section(".note.tag"), aligned(4), used)) = {
    8, 4, NT_FREEBSD_ABI_TAG, "FreeBSD", __FreeBSD_version};
