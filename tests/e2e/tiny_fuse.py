"""A FUSE file system of one empty directory that answers statfs with fixed figures, spoken
to the kernel directly on /dev/fuse (no libfuse), for the tests of a hung mount: stop this
process (SIGSTOP) and every statfs on the mount waits, as on an NFS mount whose server is
gone.

    tiny_fuse.py MOUNTPOINT READY_FILE

Mounts "huxfuse" (type fuse.huxfuse) on MOUNTPOINT, writes its process id to READY_FILE
once mounted, and serves until the kernel ends the connection (unmount, or the process is
killed). Runs as root, normally in a private mount namespace.
"""

import ctypes
import errno
import os
import struct
import sys

FUSE_GETATTR, FUSE_STATFS, FUSE_INIT, FUSE_DESTROY = 3, 17, 26, 38
IN_HEADER = struct.Struct("<IIQQIIIHH")      # struct fuse_in_header, 40 bytes
OUT_HEADER = struct.Struct("<IiQ")           # struct fuse_out_header, 16 bytes
# struct fuse_kstatfs: blocks bfree bavail files ffree (u64), bsize namelen frsize padding
# (u32), spare[6]: 1000 blocks of 4 KiB, 600 free, 500 available.
STATFS = struct.pack("<QQQQQIIII24x", 1000, 600, 500, 100, 90, 4096, 255, 4096, 0)


def reply(fd, unique, payload=b"", error=0):
    os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)


def root_attr():
    # struct fuse_attr_out: attr_valid, attr_valid_nsec, dummy, then struct fuse_attr (ino,
    # size, blocks, atime, mtime, ctime, their nsecs, mode, nlink, uid, gid, rdev, blksize,
    # flags) for the root directory.
    attr = struct.pack("<QQQQQQIIIIIIIIII", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0,
                       4096, 0)
    return struct.pack("<QII", 1, 0, 0) + attr


def main():
    point, ready = sys.argv[1], sys.argv[2]
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    opts = "fd=%d,rootmode=40000,user_id=0,group_id=0" % fd
    if libc.mount(b"huxfuse", point.encode(), b"fuse.huxfuse", 0, opts.encode()) != 0:
        sys.exit("mount: %s" % os.strerror(ctypes.get_errno()))
    with open(ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(ready + ".tmp", ready)
    while True:
        try:
            req = os.read(fd, 1 << 20 | 4096)
        except OSError as e:
            if e.errno in (errno.EINTR, errno.ENOENT):
                continue        # an interrupted request
            return              # ENODEV: unmounted
        length, opcode, unique = IN_HEADER.unpack_from(req)[:3]
        if opcode == FUSE_INIT:
            major, minor = struct.unpack_from("<II", req, IN_HEADER.size)
            # struct fuse_init_out: major, minor, max_readahead, flags, max_background,
            # congestion_threshold, max_write, time_gran, max_pages, map_alignment, flags2,
            # unused[7].
            reply(fd, unique, struct.pack("<IIIIHHIIHHI28x", 7, min(minor, 31), 0, 0, 1, 1,
                                          4096, 1, 1, 0, 0))
        elif opcode == FUSE_STATFS:
            reply(fd, unique, STATFS)
        elif opcode == FUSE_GETATTR:
            reply(fd, unique, root_attr())
        elif opcode == FUSE_DESTROY:
            reply(fd, unique)
            return
        else:
            reply(fd, unique, error=errno.ENOSYS)


if __name__ == "__main__":
    main()
