"""Where a named pipe of a machine lives: the abstract Unix socket whose name is
b"\\0kvn-pipe-" and two FNV-1a hashes (two bases) of the machine folder, a NUL and
the upper-cased pipe name after "\\\\.\\pipe\\" in UTF-8."""

PREFIX = "\\\\.\\pipe\\"


def fnv1a(data, basis):
    value = basis
    for byte in data:
        value ^= byte
        value = (value * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def address(root, full_name):
    identity = root.encode() + b"\0" + full_name[len(PREFIX):].upper().encode()
    key = "%016x%016x" % (fnv1a(identity, 0xCBF29CE484222325), fnv1a(identity, 0x84222325CBF29CE4))
    return b"\0kvn-pipe-" + key.encode()
