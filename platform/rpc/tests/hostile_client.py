#!/usr/bin/env python3
"""A raw client of the RPC runtime's wire format that sends what a well-behaved stub
never would. It prints one line per case: "<case> <outcome>", where the outcome is
"fault <status>", "reply", "closed" or, for the burst, "replies <n>".

usage: hostile_client.py <rpc folder> <socket file name> <interface uuid> [--as-uid UID]
"""
import os
import socket
import struct
import sys
import uuid

MAGIC = 0x4350524B
REQUEST, REPLY, FAULT, CANCEL = 1, 2, 3, 4
HEADER = struct.Struct("<IBBHII16sHHI16sII")
assert HEADER.size == 64


def connect(folder, name):
    path = os.path.join(folder, name)
    if len(path.encode()) >= 108:
        dirfd = os.open(folder, os.O_PATH | os.O_DIRECTORY)
        path = "/proc/self/fd/%d/%s" % (dirfd, name)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    return s


def header(call_id, length, ifc, procnum, ftype=REQUEST, magic=MAGIC, version=1):
    return HEADER.pack(magic, version, ftype, 0, call_id, length, ifc.bytes_le, 1, 0, procnum,
                       b"\0" * 16, 0, 0)


def outcome(s):
    """Reads one answer: fault status, reply, or closed (end of stream / reset / time-out)."""
    data = b""
    try:
        while len(data) < 64:
            chunk = s.recv(64 - len(data))
            if not chunk:
                return "closed"
            data += chunk
    except (ConnectionResetError, socket.timeout, OSError):
        return "closed"
    fields = HEADER.unpack(data)
    ftype, length, status = fields[2], fields[5], fields[11]
    if ftype == FAULT:
        return "fault %d" % status
    remaining = length
    while remaining > 0:
        chunk = s.recv(min(remaining, 65536))
        if not chunk:
            return "closed"
        remaining -= len(chunk)
    return "reply"


def send_case(folder, name, ifc, procnum, payload, **kw):
    s = connect(folder, name)
    s.sendall(header(7, len(payload), ifc, procnum, **kw) + payload)
    result = outcome(s)
    s.close()
    return result


def main():
    folder, name, ifc_text = sys.argv[1], sys.argv[2], sys.argv[3]
    ifc = uuid.UUID(ifc_text)
    if len(sys.argv) > 5 and sys.argv[4] == "--as-uid":
        uid = int(sys.argv[5])
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
        try:
            print("other_uid", send_case(folder, name, ifc, 1, struct.pack("<i", 0)), flush=True)
        except OSError as e:
            print("other_uid connect-error", e.errno, flush=True)
        return

    u32 = lambda v: struct.pack("<I", v)
    cases = [
        # Procedure 1 takes one long: two bytes are too few, eight too many.
        ("short_args", 1, b"\x01\x02", {}),
        ("extra_args", 1, u32(0) + u32(0), {}),
        # Echo: a wide string whose count runs past the end of the frame.
        ("length_past_end", 0, u32(1000) + b"a\0b\0", {}),
        # A count whose byte size overflows 32 bits.
        ("count_overflow", 0, u32(0x80000001) + b"a\0", {}),
        # A wide string without its terminator, then a narrow one without it.
        ("unterminated_wide", 0, u32(2) + b"a\0b\0", {}),
        ("unterminated_narrow", 0, u32(2) + b"a\0\0\0" + u32(3) + b"abc", {}),
        # A byte array larger than what is left.
        ("array_past_end", 0, u32(1) + b"\0\0" + u32(1) + b"\0" + b"\0" + b"\x01" + u32(50) + b"xyz", {}),
        ("unknown_procedure", 99, b"", {}),
        ("unknown_interface", 1, u32(0), {"ifc_override": True}),
        # A context token the server never issued (procedure 4 takes one).
        ("wrong_context", 4, os.urandom(16), {}),
        ("null_context", 4, b"\0" * 16, {}),
        ("bad_magic", 1, u32(0), {"magic": 0x12345678}),
        ("bad_version", 1, u32(0), {"version": 9}),
        ("reply_from_client", 1, u32(0), {"ftype": REPLY}),
    ]
    for case, procnum, payload, extra in cases:
        target = ifc
        if extra.pop("ifc_override", False):
            target = uuid.UUID(int=ifc.int ^ 1)
        print(case, send_case(folder, name, target, procnum, payload, **extra), flush=True)

    # A frame above the cap: refused from its header, before any payload.
    s = connect(folder, name)
    s.sendall(header(8, 0xFFFFFFF0, ifc, 1))
    print("above_cap", outcome(s), flush=True)
    s.close()

    # A frame cut off by the client's end: nothing to answer.
    s = connect(folder, name)
    s.sendall(header(9, 100, ifc, 1) + b"0123456789")
    s.close()
    print("cut_off sent", flush=True)

    # Half a header, then silence: the server closes the connection after its limit.
    s = connect(folder, name)
    s.sendall(header(10, 4, ifc, 1)[:30])
    print("half_frame", outcome(s), flush=True)
    s.close()

    # A burst of connections, each with a valid call.
    sockets = []
    for i in range(300):
        try:
            sockets.append(connect(folder, name))
        except OSError:
            break
    for i, s in enumerate(sockets):
        s.sendall(header(i + 1, 4, ifc, 1) + u32(0))
    replies = sum(1 for s in sockets if outcome(s) == "reply")
    for s in sockets:
        s.close()
    print("burst replies %d" % replies, flush=True)


if __name__ == "__main__":
    main()
