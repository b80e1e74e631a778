// Files of the machine folder that processes map and share (the byte-range lock
// table, named objects' records and data, a pipe's free-instance word, the
// registry's store.sync): what every user of one needs, so that a full disk is an
// error instead of a fault at the first touch, and a file another account made is
// not taken for one's own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace kvn::platform::detail {

// Reserves the blocks of bytes [offset, offset + length) of `fd`: a store into a
// shared mapping of a file with no blocks behind it raises SIGBUS when the file
// system is full. Nothing happens where the blocks are there already (and a file
// with holes is filled in). 0 or an errno (ENOSPC, EDQUOT, EIO...).
int reserve_blocks(int fd, off_t offset, off_t length);

// Whether the file `st` describes is this process's account's own: its owner is
// the effective uid and it has one name (no link to it was made elsewhere).
bool own_single_file(const struct stat& st);

}  // namespace kvn::platform::detail
