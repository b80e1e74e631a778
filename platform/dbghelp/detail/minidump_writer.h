// The minidump writer: reads a stopped process from outside and writes the
// streams a dump type asks for. Uses only host calls and the layer's pure
// helpers, so that it also runs in the dump helper's earliest start-up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/exceptions/exception.h"

namespace kvn::platform::detail {

struct minidump_exception {
  DWORD thread_id = 0;
  EXCEPTION_RECORD record{};  // pointers in it are addresses in the dumped process
  std::uint64_t record_address = 0;
  CONTEXT context{};
};

struct minidump_user_stream {
  ULONG32 type = 0;
  std::vector<std::uint8_t> data;
};

struct minidump_request {
  pid_t pid = 0;
  int fd = -1;  // written from offset 0
  DWORD type = 0;
  std::optional<minidump_exception> exception;
  std::vector<minidump_user_stream> user_streams;
  std::string machine_root;  // for the Windows form of module and file names
};

// Writes the dump: ERROR_SUCCESS, or ERROR_INVALID_PARAMETER (no such process),
// ERROR_ACCESS_DENIED (its threads or memory can't be read), or the write's error.
DWORD write_minidump(const minidump_request& request);

// Reads an EXCEPTION_POINTERS record, its exception record and context at
// `pointers_address` of process `pid`: false when they can't be read.
bool read_exception_of(pid_t pid, DWORD thread_id, std::uint64_t pointers_address, minidump_exception& out);
// Reads a MINIDUMP_USER_STREAM_INFORMATION and its streams at `info_address` of
// process `pid`: false when they can't be read or are implausibly large.
bool read_user_streams_of(pid_t pid, std::uint64_t info_address, std::vector<minidump_user_stream>& out);

}  // namespace kvn::platform::detail
