#include "framework/system/child_process.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "framework/system/command_line.h"
#include "framework/system/process_list.h"
#include "framework/system/signing_level.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/paths.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"

namespace kvn::systools {

namespace {

constexpr DWORD read_chunk = 102400;
constexpr DWORD access_generic_read = 0x120089;
constexpr ULONG signing_level_antimalware = 7;
constexpr DWORD error_invalid_image_hash = 577;
constexpr DWORD error_not_enough_memory = 8;

void close_handle(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// The full path of the program named by a command line, against the current folder.
std::wstring full_program_path(const std::wstring& program) {
  DWORD size = GetFullPathNameW(program.c_str(), 0, nullptr, nullptr);
  if (size == 0) return program;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(program.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return program;
  full.resize(length);
  return full;
}

// Calls `on_inherit` with true now and with false once, when the creation is over.
class inherit_notice {
 public:
  explicit inherit_notice(const std::function<void(bool)>* callback) : callback_(callback) {
    if (callback_) (*callback_)(true);
  }
  ~inherit_notice() { done(); }
  void done() {
    if (callback_) std::exchange(callback_, nullptr)->operator()(false);
  }

 private:
  const std::function<void(bool)>* callback_;
};

// The threads that serve the pipes of a running child: each moves data until its
// pipe ends; `finish` closes the pipes of those still running at a deadline, which
// ends their blocked calls.
class stream_pumps {
 public:
  // Left early (an exception): the pipes still in use are closed so the pumps end.
  ~stream_pumps() { finish(); }

  // Appends what the pipe in `*field` gives to `out` until the pipe ends.
  void read_into(HANDLE* field, std::vector<std::uint8_t>* out) {
    start(field, false, [out](HANDLE pipe) {
      std::vector<std::uint8_t> chunk(read_chunk);
      for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk.data(), read_chunk, &got, nullptr) || got == 0) return DWORD{0};
        out->insert(out->end(), chunk.begin(), chunk.begin() + got);
      }
    });
  }

  // Writes `data` to the pipe in `*field` with one WriteFile, then closes the pipe
  // so that the child sees the end of its input.
  void write_from(HANDLE* field, const std::vector<std::uint8_t>* data) {
    start(field, true, [data](HANDLE pipe) {
      DWORD written = 0;
      const auto size = static_cast<DWORD>(data->size());
      if (!WriteFile(pipe, data->data(), size, &written, nullptr)) return GetLastError();
      return written == size ? DWORD{0} : DWORD{ERROR_WRITE_FAULT};
    });
  }

  // Waits until every pump is done or the deadline passes (none: without limit);
  // true when all are done.
  bool wait(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    std::unique_lock guard(lock_);
    auto all_done = [&] { return running_ == 0; };
    if (!deadline) {
      done_.wait(guard, all_done);
      return true;
    }
    return done_.wait_until(guard, *deadline, all_done);
  }

  // Closes the pipes whose pumps still run, which ends their calls, then waits for
  // every pump. Returns the first error of a write that ended by itself.
  DWORD finish() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      for (auto& pump : pumps_) {
        if (pump.running) close_handle(*pump.field);
      }
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    return write_error_;
  }

 private:
  struct pump {
    HANDLE* field;  // the caller's pipe field: touched only under the lock
    bool running = true;
  };

  template <typename Body>
  void start(HANDLE* field, bool close_when_done, Body body) {
    std::size_t index;
    {
      std::lock_guard guard(lock_);
      index = pumps_.size();
      pumps_.push_back({field});
      ++running_;
    }
    const HANDLE pipe = *field;
    threads_.emplace_back([this, index, pipe, close_when_done, body] {
      DWORD error = 0;
      try {
        error = body(pipe);
      } catch (...) {
        error = error_not_enough_memory;
      }
      std::lock_guard guard(lock_);
      // A call ended by the deadline's close is not the pipe's failure.
      if (error != 0 && !stopping_ && write_error_ == 0) write_error_ = error;
      if (close_when_done) close_handle(*pumps_[index].field);
      pumps_[index].running = false;
      if (--running_ == 0) done_.notify_all();
    });
  }

  std::mutex lock_;
  std::condition_variable done_;
  std::vector<pump> pumps_;
  std::vector<std::thread> threads_;
  int running_ = 0;
  bool stopping_ = false;
  DWORD write_error_ = 0;
};

}  // namespace

void process_handles::assign(const PROCESS_INFORMATION& info) {
  close();
  process = info.hProcess;
  thread = info.hThread;
  process_id = info.dwProcessId;
  thread_id = info.dwThreadId;
}

void process_handles::close() {
  close_handle(process);
  close_handle(thread);
  owner.reset();
}

proc_thread_attribute_list::proc_thread_attribute_list() {
  SIZE_T size = 0;
  if (!InitializeProcThreadAttributeList(nullptr, 1, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    throw exceptions::error(static_cast<int>(GetLastError()), "InitializeProcThreadAttributeList get size");
  list_ = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(size));
  if (list_ == nullptr)
    throw exceptions::error(static_cast<int>(error_not_enough_memory), "InitializeProcThreadAttributeList malloc");
  if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
    const DWORD error = GetLastError();
    std::free(list_);
    throw exceptions::error(static_cast<int>(error), "InitializeProcThreadAttributeList init");
  }
}

proc_thread_attribute_list::~proc_thread_attribute_list() {
  DeleteProcThreadAttributeList(list_);
  std::free(list_);
}

child_process::child_process(std::wstring line, std::function<void(bool)> callback)
    : command_line(std::move(line)), wait_ms(INFINITE), on_inherit(std::move(callback)) {}

child_process::child_process(std::wstring line, std::uint32_t wait, process_handles* record)
    : process_info(record), command_line(std::move(line)), wait_ms(wait) {}

child_process::~child_process() {
  on_inherit = nullptr;
  for (HANDLE* handle : {&stdin_read, &stdin_write, &stdout_read, &stdout_write, &stderr_read, &stderr_write})
    close_handle(*handle);
  close_handles();
}

void child_process::close_handles() { own_handles.close(); }

std::uint32_t child_process::run() {
  DWORD flags = 0;
  if (!show_window) {
    flags |= CREATE_NO_WINDOW;
    startup_info.dwFlags |= STARTF_USESHOWWINDOW;
    startup_info.wShowWindow = SW_HIDE;
  } else {
    flags |= CREATE_NEW_CONSOLE;
  }
  if (suspended) flags |= CREATE_SUSPENDED;
  const bool inherit = inherit_handles || (startup_info.dwFlags & STARTF_USESTDHANDLES) != 0;

  proc_thread_attribute_list attributes;
  inherit_notice notice(inherit && on_inherit ? &on_inherit : nullptr);
  STARTUPINFOEXW extended{};
  LPSTARTUPINFOW startup = &startup_info;
  std::wstring application;
  wrappers::file_handle image;
  if (inherit && is_protected_process_light()) {
    // The image checked is the image started: its full path goes to CreateProcessW
    // as the application name, and it stays open without write or delete sharing
    // until the process exists.
    systools::command_line parsed;
    parsed.parse(command_line);
    application = full_program_path(parsed.program.value_or(std::wstring()));
    image.reset(CreateFileW(application.c_str(), access_generic_read, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr));
    ULONG level = 0;
    if (!image || get_cached_signing_level(image.get(), level) != 0 || level != signing_level_antimalware)
      throw exceptions::error(static_cast<int>(error_invalid_image_hash), L"Wrong signature level '{}'!", command_line);
    DWORD protection = PROTECTION_LEVEL_SAME;
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL, &protection,
                                   sizeof protection, nullptr, nullptr))
      throw exceptions::error(static_cast<int>(GetLastError()), "UpdateProcThreadAttribute set_protection_level");
    flags |= EXTENDED_STARTUPINFO_PRESENT | CREATE_PROTECTED_PROCESS;
    extended.StartupInfo = startup_info;
    extended.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    extended.lpAttributeList = attributes.get();
    startup = &extended.StartupInfo;
  }

  std::wstring line = command_line;  // CreateProcessW may write into its copy
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr,
                                      nullptr, inherit ? TRUE : FALSE, flags, nullptr,
                                      working_directory.empty() ? nullptr : working_directory.c_str(), startup, &info);
  const DWORD error = GetLastError();
  image.close();
  notice.done();
  if (!created) throw exceptions::error(static_cast<int>(error), L"Unable to create process '{}'!", command_line);
  process_info->assign(info);
  process_access = PROCESS_ALL_ACCESS;
  return collect();
}

std::uint32_t child_process::collect() {
  // The child holds the only writing ends of its output pipes and the only reading
  // end of its input pipe, so the pipes end with it.
  close_handle(stdin_read);
  close_handle(stdout_write);
  close_handle(stderr_write);
  const bool write_input = stdin_data != nullptr && stdin_write != nullptr;
  if (write_input && stdin_data->size() > 0xFFFFFFFFu)
    throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER), "Unable to write to the pipe!");

  if (wait_ms == 0) {
    if (write_input) {
      DWORD written = 0;
      const auto size = static_cast<DWORD>(stdin_data->size());
      if (!WriteFile(stdin_write, stdin_data->data(), size, &written, nullptr) || written != size)
        throw exceptions::error(static_cast<int>(GetLastError()), "Unable to write to the pipe!");
    }
    close_handle(stdin_write);
    return STILL_ACTIVE;
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait_ms != INFINITE) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  DWORD wait_result;
  DWORD write_error;
  {
    stream_pumps pumps;
    if (stdout_data) stdout_data->clear();
    if (stderr_data) stderr_data->clear();
    if (write_input) pumps.write_from(&stdin_write, stdin_data);
    if (stdout_data && stdout_read) pumps.read_into(&stdout_read, stdout_data);
    if (stderr_data && stderr_read) pumps.read_into(&stderr_read, stderr_data);

    DWORD timeout = INFINITE;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
    }
    wait_result = WaitForSingleObject(process_info->process, timeout);
    const DWORD wait_error = GetLastError();
    // Output still on its way (or held by a grandchild) is read up to the deadline.
    if (wait_result == WAIT_OBJECT_0) pumps.wait(deadline);
    write_error = pumps.finish();
    if (wait_result == WAIT_FAILED)
      throw exceptions::error(static_cast<int>(wait_error), L"Unable to wait for process '{}'!", command_line);
  }
  close_handle(stdin_write);
  if (write_error != 0) throw exceptions::error(static_cast<int>(write_error), "Unable to write to the pipe!");

  DWORD code = 0;
  if (!GetExitCodeProcess(process_info->process, &code))
    throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to retrieve exit status for process '{}'!",
                            command_line);
  return code;
}

}  // namespace kvn::systools
