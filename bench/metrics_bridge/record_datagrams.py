#!/usr/bin/env python3
"""Records the datagrams sent to a UDP address, each as a 4-byte big-endian length and
its bytes, for replaying later (the fleet run, the bridge's tests).

  record_datagrams.py 127.0.0.1:18034 SECONDS OUT
"""
import socket
import struct
import sys
import time


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    seconds = float(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    s.settimeout(0.2)
    end = time.monotonic() + seconds
    count = 0
    with open(sys.argv[3], "wb") as out:
        while time.monotonic() < end:
            try:
                data = s.recv(65536)
            except socket.timeout:
                continue
            out.write(struct.pack(">I", len(data)) + data)
            count += 1
    print("recorded %d datagrams" % count, file=sys.stderr)


if __name__ == "__main__":
    main()
