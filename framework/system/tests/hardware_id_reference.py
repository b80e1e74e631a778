#!/usr/bin/env python3
"""Reference computation of the hardware identifier for the tests.

Usage: hardware_id_reference.py <RawSMBIOSData file> <disk serial file>
Prints the identifier and the pair of partial digests as upper-case hex, one per line.
"""
import hashlib
import struct
import sys

WHITE = b" \t\n\v\f\r"


def smbios_texts(raw):
    major, minor = raw[1], raw[2]
    (length,) = struct.unpack_from("<I", raw, 4)
    table = raw[8:8 + length]
    fields = {}
    memory = {"pn": b"", "sn": b"", "tag": b""}
    at = 0
    while len(table) - at >= 4:
        kind, size = table[at], table[at + 1]
        formatted = table[at:at + size]
        end = table.index(b"\0\0", at + size)  # the string set ends with two NULs
        strings = table[at + size:end].split(b"\0") if end > at + size else []
        at = end + 2

        def text(offset):
            number = formatted[offset]
            return strings[number - 1].strip(WHITE) if 0 < number <= len(strings) else b""

        first = kind not in fields
        if first:
            fields[kind] = {}
        if kind == 1 and first:
            fields[1] = {"sn": text(7), "uuid": formatted[8:24]}
        elif kind in (2, 3) and first:
            fields[kind] = {"sn": text(7), "tag": text(8)}
        elif kind == 4 and first:
            fields[4] = {"id": formatted[8:16], "sn": text(32), "tag": text(33)}
        elif kind == 22 and first:
            fields[22] = {"sn": text(7)}
        elif kind == 39 and first:
            fields[39] = {"pn": text(10), "sn": text(8), "tag": text(9)}
        elif kind == 17:
            memory["pn"] += text(26)
            memory["sn"] += text(24)
            memory["tag"] += text(25)
    assert (major, minor) >= (2, 3), "the reference covers tables of version 2.3 or later"
    get = lambda kind, key: fields.get(kind, {}).get(key, b"")
    texts = [get(1, "sn"), get(2, "sn"), get(2, "tag"), get(3, "sn"), get(3, "tag"), get(4, "sn"), get(4, "tag"),
             memory["pn"], memory["sn"], memory["tag"], get(22, "sn"), get(39, "pn"), get(39, "sn"), get(39, "tag")]
    uuid = get(1, "uuid") or bytes(16)
    processor = get(4, "id") or bytes(8)
    return b"".join(texts) + uuid + processor


def main():
    raw = open(sys.argv[1], "rb").read()
    serial = open(sys.argv[2], "rb").read().strip(WHITE)
    a = hashlib.md5(serial).digest() if serial else bytes(16)
    b = hashlib.md5(smbios_texts(raw)).digest()
    print(hashlib.md5(a + b).hexdigest().upper())
    print((a + b).hex().upper())


main()
