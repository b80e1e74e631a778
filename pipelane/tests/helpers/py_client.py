#!/usr/bin/env python3
"""A Pipelane client written from the wire format alone.

argv: machine folder, server pipe path, session value. Listens on the client pipe of its
session, registers with the server, answers one message that asks for a reply, and exits.
A pipe of the machine is the socket file "<key>.sock" in its pipes/ folder, the key 32 hex
digits: two FNV-1a 64-bit hashes (bases 0xcbf29ce484222325 and 0x84222325cbf29ce4) over the
machine folder, a NUL and the upper-cased name after "\\\\.\\pipe\\" in UTF-8; a server
takes it under a flock of "<key>.lock" (pipe_address.py). A connecting side sends
b"C" (connect) or b"W" (wait) and receives b"K" (granted) or b"B" (busy).
"""
import socket
import struct
import sys

from pipe_address import address, bind


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection ended")
        data += chunk
    return data


def message(session, kind, wants_reply, data):
    return struct.pack("<IHBH", session, kind, wants_reply, len(data)) + data


def main():
    root, server, session = sys.argv[1], sys.argv[2], int(sys.argv[3])
    client_name = "%s%02d_" % (server, session)

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bind(listener, root, client_name)
    listener.listen(4)
    listener.settimeout(20)

    to_server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    to_server.settimeout(20)
    to_server.connect(address(root, server))
    to_server.sendall(b"C")
    if to_server.recv(1) != b"K":
        print("server busy", flush=True)
        return 1
    to_server.sendall(message(session, 0, 0, struct.pack("<I", session)))
    to_server.close()
    print("registered", flush=True)

    while True:
        conn, _ = listener.accept()
        conn.settimeout(20)
        request = conn.recv(1)
        conn.sendall(b"K")
        if request == b"C":
            break
        conn.close()  # a waiter: told that the pipe is free

    header = read_exactly(conn, 9)
    sender, kind, wants_reply, length = struct.unpack("<IHBH", header)
    data = read_exactly(conn, length)
    print("message sender=%d type=%d wantsReply=%d data=%s" % (sender, kind, wants_reply, data.decode()), flush=True)
    if wants_reply == 1:
        conn.sendall(message(session, 88, 0, b"py:" + data))
        print("answered", flush=True)
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
