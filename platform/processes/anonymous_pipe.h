// Anonymous pipes (CreatePipe): a host pipe whose two ends are handles of this
// layer; an end that a child names as a standard handle becomes its stream.
// An end lives until its last handle closes (a duplicate shares the end): the close of
// another handle ends only the calls made through that handle.
// Differences from Windows: the pipe holds what the host pipe holds (at least the
// size asked for, up to the host's limit).
#pragma once

#include "platform/base/win_types.h"
#include "platform/files/io_object.h"
#include "platform/pipes/pipe_io.h"

namespace kvn::platform {

class anonymous_pipe_end final : public io_object {
 public:
  // Takes the host descriptor (blocking, close-on-exec).
  anonymous_pipe_end(int fd, bool read_end);
  ~anonymous_pipe_end() override;

  object_kind kind() const override { return object_kind::pipe; }
  void on_handle_added(HANDLE handle) override { cancel_.add_handle(handle); }
  void on_handle_closed(HANDLE handle) override { cancel_.close_handle(handle); }

  // Reads what is there, at least one byte: ERROR_BROKEN_PIPE once every writer
  // closed its end and the pipe is empty.
  DWORD read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
  // Writes everything: ERROR_NO_DATA once every reader closed its end.
  DWORD write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
  DWORD flush() override { return 0; }
  DWORD cancel(OVERLAPPED* overlapped) override;
  DWORD file_type() const override { return FILE_TYPE_PIPE; }

  int fd() const { return fd_; }
  bool read_end() const { return read_end_; }

 private:
  int fd_;
  bool read_end_;
  io_cancel cancel_;
};

}  // namespace kvn::platform

// Makes a pipe: FALSE with the last error. `attributes->bInheritHandle` makes both
// handles inheritable; `size` 0 is the default size.
BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
