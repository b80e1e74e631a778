#!/usr/bin/env python3
"""Reads a minidump file (the public MDMP format) and prints what tests check, one
fact per line:

  stream <type> <size>
  exception <thread id> <code> <flags> <address> <parameter>...
  thread <id> <rip> <rsp> <stack start> <stack size> <stack readable: 0/1>
  module <base> <size> <name>
  memory <start> <size>
  memory64 <start> <size>
  comment <text, with \\r and \\n escaped>
  system <architecture> <major> <minor> <build> <processors>
  misc <process id>

Numbers are hexadecimal without prefix except ids, versions and counts. Exits
with 1 and a message on a malformed file."""

import struct
import sys


class Malformed(Exception):
    pass


def unpack(data, fmt, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise Malformed(f"{fmt} at {offset:#x} lies outside the file ({len(data)} bytes)")
    return struct.unpack_from(fmt, data, offset)


def read_string(data, rva):
    (length,) = unpack(data, "<I", rva)
    if rva + 4 + length > len(data):
        raise Malformed(f"string at {rva:#x} runs past the end")
    return data[rva + 4:rva + 4 + length].decode("utf-16-le")


def escape(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    signature, version, count, directory, _checksum, _stamp, _flags = unpack(data, "<IIIIIIQ", 0)
    if signature != 0x504D444D:
        raise Malformed(f"signature {signature:#x}")
    if version & 0xFFFF != 42899:
        raise Malformed(f"version {version:#x}")
    out = []
    memory = []  # (start, size, rva) of the memory list, for the stacks
    threads = []
    for i in range(count):
        stream_type, size, rva = unpack(data, "<III", directory + 12 * i)
        if stream_type == 0:
            continue
        if rva + size > len(data):
            raise Malformed(f"stream {stream_type} runs past the end")
        out.append(f"stream {stream_type} {size}")
        if stream_type == 3:  # thread list
            (n,) = unpack(data, "<I", rva)
            for t in range(n):
                (tid, _suspend, _pclass, _prio, _teb, stack_start, stack_size, stack_rva, ctx_size,
                 ctx_rva) = unpack(data, "<IIIIQQIIII", rva + 4 + 48 * t)
                if ctx_size < 0x100 or ctx_rva + ctx_size > len(data):
                    raise Malformed(f"thread {tid} context")
                (rsp,) = unpack(data, "<Q", ctx_rva + 0x98)
                (rip,) = unpack(data, "<Q", ctx_rva + 0xF8)
                readable = 1 if stack_size > 0 and stack_rva + stack_size <= len(data) else 0
                threads.append(f"thread {tid} {rip:x} {rsp:x} {stack_start:x} {stack_size:x} {readable}")
        elif stream_type == 4:  # module list
            (n,) = unpack(data, "<I", rva)
            for m in range(n):
                base, size_of_image, _checksum, _stamp, name_rva = unpack(data, "<QIIII", rva + 4 + 108 * m)
                out.append(f"module {base:x} {size_of_image:x} {read_string(data, name_rva)}")
        elif stream_type == 5:  # memory list
            (n,) = unpack(data, "<I", rva)
            for m in range(n):
                start, msize, mrva = unpack(data, "<QII", rva + 4 + 16 * m)
                if mrva + msize > len(data):
                    raise Malformed(f"memory at {start:#x} runs past the end")
                memory.append((start, msize, mrva))
                out.append(f"memory {start:x} {msize:x}")
        elif stream_type == 9:  # 64-bit memory list
            n, base_rva = unpack(data, "<QQ", rva)
            at = base_rva
            for m in range(n):
                start, msize = unpack(data, "<QQ", rva + 16 + 16 * m)
                at += msize
                out.append(f"memory64 {start:x} {msize:x}")
            if at > len(data):
                raise Malformed("64-bit memory runs past the end")
        elif stream_type == 6:  # exception
            tid, _align, code, flags, _record, address, nparams, _unused = unpack(data, "<IIIIQQII", rva)
            params = unpack(data, "<15Q", rva + 40)[:nparams]
            _ctx_size, ctx_rva = unpack(data, "<II", rva + 160)
            (rip,) = unpack(data, "<Q", ctx_rva + 0xF8)
            out.append(f"exception {tid} {code:08X} {flags:x} {address:x} " + " ".join(f"{p:x}" for p in params))
            out.append(f"exception_context_rip {rip:x}")
        elif stream_type == 11:  # comment, wide
            out.append("comment " + escape(data[rva:rva + size].decode("utf-16-le").rstrip("\0")))
        elif stream_type == 10:  # comment, narrow
            out.append("comment " + escape(data[rva:rva + size].decode("utf-8", "replace").rstrip("\0")))
        elif stream_type == 7:  # system information
            arch, _level, _rev, processors, _ptype, major, minor, build = unpack(data, "<HHHBBIII", rva)
            out.append(f"system {arch} {major} {minor} {build} {processors}")
        elif stream_type == 15:  # misc information
            _size, flags1, pid = unpack(data, "<III", rva)
            if flags1 & 1:
                out.append(f"misc {pid}")
    out.extend(threads)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: minidump_reader.py FILE", file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(sys.argv[1]))
    except (Malformed, UnicodeDecodeError) as error:
        print(f"malformed minidump: {error}", file=sys.stderr)
        sys.exit(1)
