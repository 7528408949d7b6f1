#!/usr/bin/env python3
"""Stands in for systemd's notification socket (NOTIFY_SOCKET=@NAME).

    notify_receiver.py NAME TIMEOUT_SECONDS

Binds the abstract unix datagram socket NAME, prints "listening", then one
line "PID KEY=VALUE" per notification line received, PID being the sender's
process as the kernel reports it (SO_PASSCRED: what systemd's
NotifyAccess=main compares with the main process). Exits 0 after STOPPING=1,
1 when TIMEOUT_SECONDS pass first.
"""
import socket
import struct
import sys
import time


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    name, timeout = sys.argv[1], float(sys.argv[2])
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind("\0" + name)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    print("listening", flush=True)
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        receiver.settimeout(left)
        try:
            data, ancillary, _, _ = receiver.recvmsg(4096, socket.CMSG_SPACE(struct.calcsize("3i")))
        except socket.timeout:
            break
        pid = 0
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("3i", payload[:struct.calcsize("3i")])[0]
        lines = data.decode("utf-8", "replace").splitlines()
        for line in lines:
            print(f"{pid} {line}", flush=True)
        if "STOPPING=1" in lines:
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
