"""Where a named pipe of a machine lives: the socket file "<key>.sock" in the machine's
pipes/ folder, whose key is two FNV-1a hashes (two bases) of the machine folder, a NUL and
the upper-cased pipe name after "\\\\.\\pipe\\" in UTF-8. A server takes the name under an
exclusive flock of "<key>.lock" beside it, removes a socket file an ended server left, and
binds. Both files are reached through a descriptor of pipes/: the machine folder's path may
be longer than a socket address holds."""
import fcntl
import os

PREFIX = "\\\\.\\pipe\\"

_folders = {}
_locks = []


def fnv1a(data, basis):
    value = basis
    for byte in data:
        value ^= byte
        value = (value * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def key(root, full_name):
    identity = root.encode() + b"\0" + full_name[len(PREFIX):].upper().encode()
    return "%016x%016x" % (fnv1a(identity, 0xCBF29CE484222325), fnv1a(identity, 0x84222325CBF29CE4))


def _folder(root):
    if root not in _folders:
        _folders[root] = os.open(os.path.join(root, "pipes"), os.O_PATH | os.O_DIRECTORY)
    return "/proc/self/fd/%d" % _folders[root]


def address(root, full_name):
    """The address a client connects to."""
    return "%s/%s.sock" % (_folder(root), key(root, full_name))


def bind(sock, root, full_name):
    """Takes the pipe's name as a server does; the lock is held until the process ends."""
    folder = _folder(root)
    lock = os.open("%s/%s.lock" % (folder, key(root, full_name)), os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    _locks.append(lock)
    path = address(root, full_name)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    sock.bind(path)
