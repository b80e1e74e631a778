// Child processes: start a program with CreateProcessW, feed its standard input,
// collect its standard output and standard error, wait for it and return its exit
// code. Input, output and the wait share one deadline (`wait_ms`): the streams are
// served together on helper threads, so neither a full pipe nor a grandchild that
// keeps a pipe open can hold `run` past it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/processes/process_creation.h"

namespace kvn::systools {

// The handles and ids of a started child. `owner` is released whenever new handles
// are stored or the handles are closed.
struct process_handles {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  std::uint32_t process_id = 0;
  std::uint32_t thread_id = 0;
  std::shared_ptr<void> owner;

  process_handles() = default;
  process_handles(const process_handles&) = delete;
  process_handles& operator=(const process_handles&) = delete;
  ~process_handles() { close(); }

  // Closes the handles held before and takes those of `info`.
  void assign(const PROCESS_INFORMATION& info);
  void close();
};

// PROC_THREAD_ATTRIBUTE_LIST with room for one attribute. Throws
// kvn::exceptions::error "InitializeProcThreadAttributeList get size", "... malloc"
// (code 8) or "... init" with the system code.
class proc_thread_attribute_list {
 public:
  proc_thread_attribute_list();
  ~proc_thread_attribute_list();
  proc_thread_attribute_list(const proc_thread_attribute_list&) = delete;
  proc_thread_attribute_list& operator=(const proc_thread_attribute_list&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class child_process {
 public:
  // `process_info` points to the own record, `wait_ms` is INFINITE.
  child_process(std::wstring command_line, std::function<void(bool)> on_inherit);
  // `process_info` points to the caller's record, which outlives this object.
  child_process(std::wstring command_line, std::uint32_t wait_ms, process_handles* process_info);
  // Closes the six pipe handles and the own record's handles.
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Starts the child, writes `stdin_data`, collects `stdout_data` and `stderr_data`
  // and waits, all until `wait_ms` has passed. Returns the exit code, or 259
  // (STILL_ACTIVE) when `wait_ms` is 0 (then after writing the input only) or the
  // child still runs at the deadline; at the deadline what was read stays in the
  // vectors. Throws kvn::exceptions::error: "Unable to create process '{}'!",
  // "Wrong signature level '{}'!" (577), "Unable to write to the pipe!", "Unable to
  // wait for process '{}'!", "Unable to retrieve exit status for process '{}'!"; a
  // started child keeps running, its handles in `*process_info`.
  std::uint32_t run();
  // Closes the process and thread handles of the own record.
  void close_handles();

  process_handles own_handles;
  process_handles* process_info = &own_handles;
  std::wstring command_line;
  std::wstring working_directory;
  bool show_window = false;
  bool inherit_handles = false;
  bool suspended = false;
  std::uint32_t wait_ms = 0;
  STARTUPINFOW startup_info = [] {
    STARTUPINFOW info{};
    info.cb = sizeof info;
    return info;
  }();
  HANDLE stdin_read = nullptr;
  HANDLE stdin_write = nullptr;
  HANDLE stdout_read = nullptr;
  HANDLE stdout_write = nullptr;
  HANDLE stderr_read = nullptr;
  HANDLE stderr_write = nullptr;
  const std::vector<std::uint8_t>* stdin_data = nullptr;
  std::vector<std::uint8_t>* stdout_data = nullptr;
  std::vector<std::uint8_t>* stderr_data = nullptr;
  std::function<void(bool)> on_inherit;
  std::uint32_t process_access = 0;

 private:
  HANDLE create();
  std::uint32_t collect();
};

}  // namespace kvn::systools
