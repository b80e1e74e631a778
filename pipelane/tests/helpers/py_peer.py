#!/usr/bin/env python3
"""Pipelane peers that misbehave, written from the wire format alone (see py_client.py for
how a pipe name becomes a socket file and for the one-byte connect exchange).

argv: machine folder, role, pipe path, then by role:
  serve MODE    listens on the pipe; answers every message that asks for a reply when MODE
                is "answer", never when it is "silent". Prints "serving", then per message
                "frame type=T wantsReply=W data=D", and "partial N" when a connection ends
                inside a message after N bytes of it.
  half          connects to the pipe and sends four of the nine header bytes; prints "sent"
                and holds the connection.
  mute          connects to the pipe and sends nothing; prints "connected" and holds the
                connection (prints "closed" when the other end closes it).
  register KIND VALUE
                sends a register (KIND 0) or unregister (KIND 1) message for VALUE to the
                pipe; prints "sent".
Every role ends when its standard input ends.
"""
import select
import socket
import struct
import sys

from pipe_address import address, bind


def say(text):
    print(text, flush=True)


def message(kind, wants_reply, data):
    return struct.pack("<IHBH", 0, kind, wants_reply, len(data)) + data


def connect(root, name):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(address(root, name))
    sock.sendall(b"C")
    if sock.recv(1) != b"K":
        raise RuntimeError("pipe busy")
    return sock


def hold():
    while sys.stdin.readline():
        pass


def serve(root, name, mode):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bind(listener, root, name)
    listener.listen(8)
    say("serving")
    buffers = {}  # connection -> bytes after its request byte, or None before it
    while True:
        ready, _, _ = select.select([sys.stdin, listener] + list(buffers), [], [], 60)
        if not ready:
            return
        for source in ready:
            if source is sys.stdin:
                if not sys.stdin.readline():
                    return
            elif source is listener:
                conn, _ = listener.accept()
                buffers[conn] = None
            else:
                data = source.recv(65536)
                if not data:
                    if buffers[source]:
                        say("partial %d" % len(buffers[source]))
                    source.close()
                    del buffers[source]
                    continue
                if buffers[source] is None:
                    try:
                        source.sendall(b"K")
                    except (BrokenPipeError, ConnectionResetError):
                        # The client gave up on its wait and closed first, as a
                        # real server sees it: that connection ends, the others go on.
                        source.close()
                        del buffers[source]
                        continue
                    if data[:1] != b"C":  # a waiter: told that the pipe is free
                        source.close()
                        del buffers[source]
                        continue
                    data = data[1:]
                    buffers[source] = b""
                pending = buffers[source] + data
                while len(pending) >= 9:
                    _, kind, wants_reply, length = struct.unpack("<IHBH", pending[:9])
                    if len(pending) < 9 + length:
                        break
                    body, pending = pending[9:9 + length], pending[9 + length:]
                    say("frame type=%d wantsReply=%d data=%s" % (kind, wants_reply, body.decode(errors="replace")))
                    if mode == "answer" and wants_reply == 1:
                        source.sendall(message(88, 0, b"py:" + body))
                buffers[source] = pending


def main():
    root, role, name = sys.argv[1], sys.argv[2], sys.argv[3]
    if role == "serve":
        serve(root, name, sys.argv[4])
    elif role == "half":
        sock = connect(root, name)
        sock.sendall(struct.pack("<I", 0))
        say("sent")
        hold()
    elif role == "mute":
        sock = connect(root, name)
        say("connected")
        sock.settimeout(None)
        while True:
            ready, _, _ = select.select([sys.stdin, sock], [], [], 60)
            if not ready:
                break
            if sock in ready and not sock.recv(1):
                say("closed")
                hold()
                break
            if sys.stdin in ready and not sys.stdin.readline():
                break
    elif role == "register":
        sock = connect(root, name)
        sock.sendall(message(int(sys.argv[4]), 0, struct.pack("<I", int(sys.argv[5]))))
        say("sent")
        hold()
    return 0


if __name__ == "__main__":
    sys.exit(main())
