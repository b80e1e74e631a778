#include "platform/processes/process_creation.h"
#include "platform/processes/detail/child_start.h"
#include "platform/processes/detail/pipe_write.h"
#include "platform/processes/detail/ptrace_permission.h"
#include "platform/processes/detail/root_image.h"
#include "platform/processes/detail/sharing_child.h"
#include "platform/processes/detail/suspended_gate.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/beneath.h"
#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/files/file_object.h"
#include "platform/pipes/pipe_endpoint.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/image_search.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/machine_owner_identity.h"
#include "platform/sync/waitable.h"
#include "platform/system/environment.h"
#include "platform/threads/scheduling.h"

struct PROC_THREAD_ATTRIBUTE_LIST {
  struct entry {
    DWORD_PTR attribute;
    PVOID value;
    SIZE_T size;
  };
  DWORD capacity;
  DWORD count;
  entry entries[1];
};

namespace kvn::platform {

namespace {

// The environment variables through which a child learns its command line; the id
// makes sure that only the process CreateProcessW started reads it (not a program
// that the child starts by other means).
constexpr char command_line_variable[] = "KVN_COMMAND_LINE=";
constexpr char command_line_pid_variable[] = "KVN_COMMAND_LINE_PID=";
constexpr std::size_t pid_digits = 10;

using detail::fd_holder;

// The main thread of a child: waits end with the child; ResumeThread opens the gate
// that a suspended child waits at before it starts its image. The gate's write end is
// the process's, not a handle's: closing every handle of the thread leaves the child
// waiting (OpenThread finds it again by its id), and the program's end, which closes
// the write end, ends it.
class child_main_thread final : public waitable {
 public:
  child_main_thread(std::shared_ptr<process_object> process, int gate_fd)
      : process_(std::move(process)), gate_fd_(gate_fd) {}
  ~child_main_thread() override {
    if (gate_fd_ >= 0) ::close(gate_fd_);
  }

  object_kind kind() const override { return object_kind::thread; }
  const detail::futex_word& change_word() const override { return process_->change_word(); }
  acquire_result try_acquire(const detail::deadline&) override {
    return process_->ended() ? acquire_result::acquired : acquire_result::not_signalled;
  }

  pid_t id() const { return process_->pid(); }
  bool ended() const { return process_->ended(); }

  // Opens the gate: 1 the first time (the suspend count before), then 0.
  DWORD resume() {
    std::lock_guard guard(lock_);
    if (gate_fd_ < 0) return 0;
    char go = 1;
    ssize_t written;
    // A child that ended (killed at its gate) has no reader left: the program lives on.
    do written = detail::write_without_sigpipe(gate_fd_, &go, 1);
    while (written < 0 && errno == EINTR);
    ::close(gate_fd_);
    gate_fd_ = -1;
    return 1;
  }

 private:
  std::shared_ptr<process_object> process_;
  std::mutex lock_;
  int gate_fd_;
};

// The main threads of the children that wait at their gate, by id: held here until
// ResumeThread, whichever handle (or none) is left. An entry whose child ended (ended
// at its gate by TerminateProcess) goes at the next start or look-up. A child forked
// without exec starts with none (the waiting children are its parent's).
struct waiting_children {
  std::mutex lock;
  std::unordered_map<pid_t, std::shared_ptr<child_main_thread>> by_id;

  // Drops the entries of children that ended; `lock` is held.
  void drop_ended() { std::erase_if(by_id, [](const auto& entry) { return entry.second->ended(); }); }
};
constinit detail::made_anew_in_child<waiting_children> g_waiting;
[[maybe_unused]] const bool g_waiting_afresh_in_child =
    (detail::start_afresh_in_child([] { g_waiting.forget(); }), true);

void hold_while_waiting(const std::shared_ptr<child_main_thread>& thread) {
  waiting_children& waiting = g_waiting.get();
  std::lock_guard guard(waiting.lock);
  waiting.drop_ended();
  waiting.by_id[thread->id()] = thread;
}

void let_go_once_resumed(const child_main_thread* thread) {
  waiting_children& waiting = g_waiting.get();
  std::shared_ptr<child_main_thread> dropped;  // released after the lock
  std::lock_guard guard(waiting.lock);
  if (auto it = waiting.by_id.find(thread->id()); it != waiting.by_id.end() && it->second.get() == thread) {
    dropped = std::move(it->second);
    waiting.by_id.erase(it);
  }
}

std::atomic<void (*)(void*)> g_before_exec_hook{nullptr};
std::atomic<void*> g_before_exec_argument{nullptr};

// Everything the child does between its start and its exec, prepared beforehand: the
// child runs in this process's memory, on a stack of its own, while the calling thread
// waits, and makes raw system calls only (detail::child_syscall).
struct child_plan {
  int stream_fd[3] = {-1, -1, -1};  // -1: keep the caller's stream
  int image_fd = -1;
  bool image_is_script = false;
  int directory_fd = -1;
  int gate_fd = -1;          // a suspended child's end of the gate's pipe
  int gate_program_fd = -1;  // the gate program a suspended child runs (detail/suspended_gate.h)
  int error_fd = -1;
  int machine_fd = -1;  // the machine folder this process holds, left open for the child; -1: none
  bool new_session = false;
  bool suspended = false;
  detail::normal_scheduling scheduling;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::size_t pid_variable = 0;  // index of the id variable in `environment`
  std::vector<char*> argv;
  std::vector<char*> envp;
  // What the child uses of the above, as plain pointers taken before the start (the
  // child calls no library code, inline container members included).
  char** exec_argv = nullptr;
  char** exec_envp = nullptr;
  char* pid_digits_at = nullptr;
  void (*hook)(void*) = nullptr;  // for tests (hold_next_child_before_exec_for_testing)
  void* hook_argument = nullptr;
};

using detail::child_syscall;

[[noreturn]] KVN_CHILD_CODE void child_fail(int error_fd, long error) {
  const int code = static_cast<int>(-error);
  child_syscall(SYS_write, error_fd, reinterpret_cast<long>(&code), sizeof code);
  child_syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// A descriptor of the child moved to 10 or above (out of the way of 0-2), close-on-exec.
KVN_CHILD_CODE int moved_up(int error_fd, int fd) {
  const long moved = child_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) child_fail(error_fd, moved);
  return static_cast<int>(moved);
}

KVN_CHILD_CODE void keep_across_exec(int error_fd, int fd) {
  const long done = child_syscall(SYS_fcntl, fd, F_SETFD, 0);
  if (done < 0) child_fail(error_fd, done);
}

// Writes `value` in decimal into the `width` characters at `at`, zeros in front.
KVN_CHILD_CODE void write_digits(char* at, std::size_t width, long value) {
  for (std::size_t i = width; i-- > 0;) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The process's normal scheduling, as detail::start_at_normal_scheduling sets it, from
// the values read before the start.
KVN_CHILD_CODE void start_at_normal_scheduling(const detail::normal_scheduling& normal) {
  child_syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, normal.io_priority);
  const long policy = child_syscall(SYS_sched_getscheduler, 0);
  if (policy >= 0) {
    const int base = static_cast<int>(policy) & ~SCHED_RESET_ON_FORK;
    const bool time_sharing = base == SCHED_OTHER || base == SCHED_BATCH || base == SCHED_IDLE;
    if (time_sharing && base != (normal.policy & ~SCHED_RESET_ON_FORK)) {
      sched_param param{};
      param.sched_priority = normal.policy_priority;
      child_syscall(SYS_sched_setscheduler, 0, normal.policy, reinterpret_cast<long>(&param));
    }
  }
  // Refused (and left) where the account may not lower its nice value to normal.
  child_syscall(SYS_setpriority, PRIO_PROCESS, 0, normal.nice);
}

// The child, from its start to its exec: raw system calls only. It starts with every
// signal blocked, and sets the default action of each before it unblocks them: in the
// caller's memory, one of the program's handlers must never run.
[[noreturn]] KVN_CHILD_CODE void run_child(child_plan& plan) {
  detail::child_reset_signals();
  if (plan.new_session) child_syscall(SYS_setsid);
  // A new process runs at normal priority: nothing of the background mode or lowered
  // priority of the thread that made it.
  start_at_normal_scheduling(plan.scheduling);

  // What the child keeps, first out of the way of 0-2 (where the program may have
  // closed its own streams and had a descriptor of the start given that number).
  const int error_fd = moved_up(plan.error_fd, plan.error_fd);
  const int image_fd = moved_up(error_fd, plan.image_fd);
  const int gate_fd = plan.suspended ? moved_up(error_fd, plan.gate_fd) : -1;
  const int gate_program_fd = plan.suspended ? moved_up(error_fd, plan.gate_program_fd) : -1;
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (plan.stream_fd[i] >= 0) moved[i] = moved_up(error_fd, plan.stream_fd[i]);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] < 0) continue;
    const long done = child_syscall(SYS_dup2, moved[i], i);
    if (done < 0) child_fail(error_fd, done);
  }
  // No other descriptor of this process reaches the program (a suspended child's gate
  // run of this program included).
  if (child_syscall(SYS_close_range, 3, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 4096; ++fd) child_syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  // But the machine folder: the child's machine takes it (machine::held_entry()).
  if (plan.machine_fd >= 0) keep_across_exec(error_fd, plan.machine_fd);
  // The interpreter of a script opens it through /dev/fd: its descriptor stays open (the
  // gate program decides that for a suspended child's).
  if (plan.image_is_script && !plan.suspended) keep_across_exec(error_fd, image_fd);
  if (plan.directory_fd >= 0) {
    const long done = child_syscall(SYS_fchdir, plan.directory_fd);
    if (done < 0) child_fail(error_fd, done);
  }

  // The id that lets GetCommandLineW in the program trust the command line variable.
  const long pid = child_syscall(SYS_getpid);
  write_digits(plan.pid_digits_at, pid_digits, pid);

  if (plan.hook != nullptr) plan.hook(plan.hook_argument);

  if (plan.suspended) {
    // The gate program, which waits with the gate's pipe and the image at the numbers it
    // knows (the machine folder is never at one of them: see CreateProcessW).
    long done = child_syscall(SYS_dup2, gate_fd, detail::gate_pipe_descriptor);
    if (done >= 0) done = child_syscall(SYS_dup2, image_fd, detail::gate_image_descriptor);
    if (done < 0) child_fail(error_fd, done);
    const long failed =
        child_syscall(SYS_execveat, gate_program_fd, reinterpret_cast<long>(""),
                      reinterpret_cast<long>(plan.exec_argv), reinterpret_cast<long>(plan.exec_envp), AT_EMPTY_PATH);
    child_fail(error_fd, failed);
  }
  const long failed = child_syscall(SYS_execveat, image_fd, reinterpret_cast<long>(""),
                                    reinterpret_cast<long>(plan.exec_argv), reinterpret_cast<long>(plan.exec_envp),
                                    AT_EMPTY_PATH);
  child_fail(error_fd, failed);
}

KVN_CHILD_CODE int child_main(void* plan) { run_child(*static_cast<child_plan*>(plan)); }

DWORD exec_error(int error) {
  switch (error) {
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return win32_error_from_errno(error);
  }
}

// The descriptor a standard handle gives the child, in `fd`: -1 for none (the null device
// then), when handles are not inherited or the handle is not inheritable (or not in the
// handle list given). A file, an anonymous pipe's end and a named pipe's end (either) are
// given as their descriptor; what they hold is added to `keep`, so that the descriptor
// stays open (and is not reused by another open) until the child has it, even when another
// thread closes the handle or disconnects the pipe meanwhile. Returns ERROR_SUCCESS, or
// what CreateProcessW answers for a handle it can't give the child: ERROR_NOT_SUPPORTED
// for any other kind of object, ERROR_PIPE_LISTENING for a named pipe's server end with no
// client connected (there is no connection to give yet).
DWORD stream_descriptor(HANDLE handle, bool inherit, const std::vector<HANDLE>* handle_list,
                        std::vector<std::shared_ptr<const void>>& keep, int& fd) {
  fd = -1;
  if (!inherit || handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
  if (!handle_table::instance().is_inheritable(handle)) return ERROR_SUCCESS;
  if (handle_list && std::find(handle_list->begin(), handle_list->end(), handle) == handle_list->end())
    return ERROR_SUCCESS;
  auto object = handle_table::instance().get(handle);
  if (!object) return ERROR_SUCCESS;  // closed meanwhile
  if (auto pipe = std::dynamic_pointer_cast<anonymous_pipe_end>(object)) {
    fd = pipe->fd();
  } else if (auto file = std::dynamic_pointer_cast<file_object>(object)) {
    fd = file->fd();
    file->keep_locks_past_close();  // the child holds the description after its exec
  } else if (auto end = std::dynamic_pointer_cast<pipe_end>(object)) {
    auto stream = end->connected_stream();
    if (!stream) return ERROR_PIPE_LISTENING;
    fd = stream->hand_to_child();
    keep.push_back(std::move(stream));
  } else {
    return ERROR_NOT_SUPPORTED;
  }
  keep.push_back(std::move(object));
  return ERROR_SUCCESS;
}

// A child gets no handle but its standard ones: a handle list (which names what the child
// is to inherit) that names another handle asks for what the layer can't give
// (ERROR_NOT_SUPPORTED).
DWORD listed_handles_reach_child(const std::vector<HANDLE>& handle_list, const HANDLE (&standard)[3]) {
  for (HANDLE listed : handle_list) {
    if (listed == nullptr || listed == INVALID_HANDLE_VALUE) continue;
    if (std::find(std::begin(standard), std::end(standard), listed) == std::end(standard)) return ERROR_NOT_SUPPORTED;
  }
  return ERROR_SUCCESS;
}

std::vector<std::string> environment_from_block(const void* block, bool unicode) {
  std::vector<std::string> out;
  if (unicode) {
    const auto* p = static_cast<const wchar_t*>(block);
    while (*p) {
      std::wstring_view entry(p);
      out.push_back(to_utf8(entry));
      p += entry.size() + 1;
    }
  } else {
    const auto* p = static_cast<const char*>(block);
    while (*p) {
      std::string_view entry(p);
      out.emplace_back(entry);
      p += entry.size() + 1;
    }
  }
  return out;
}

bool starts_with_name(const std::string& entry, const char* prefix) {
  return entry.compare(0, std::strlen(prefix), prefix) == 0;
}

// Opens the working folder. Null (or empty) is the caller's current folder: where that is
// a Z: path, the folder this process works in itself (opened as "."), never looked up
// again by its name (a name the machine's owner may have put a link at, and one whose
// folders the owner's rights may not pass, for a root process on the owner's machine);
// an explicit folder, and one of a drive, is mapped and opened as any path is.
DWORD open_directory(LPCWSTR current_directory, fd_holder& out) {
  const bool own = !(current_directory && *current_directory);
  if (own && path_mapper::current().in_host_working_folder()) {
    out.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return out.get() < 0 ? ERROR_DIRECTORY : ERROR_SUCCESS;
  }
  std::wstring folder = own ? path_mapper::current().current_directory() : std::wstring(current_directory);
  mapped_path mapped;
  if (path_mapper::current().map(folder, mapped) != ERROR_SUCCESS || !mapped.exists || !mapped.is_directory)
    return ERROR_DIRECTORY;
  bool outside = false;
  out.reset(open_beneath(mapped, O_PATH | O_DIRECTORY, 0, &outside));
  return out.get() < 0 ? ERROR_DIRECTORY : ERROR_SUCCESS;
}

DWORD open_image(const std::wstring& image, fd_holder& out, bool& is_script) {
  if (root_on_another_accounts_machine()) {
    // Root starts no program the machine's owner controls (root_image.h).
    int fd = -1;
    const DWORD code = detail::open_image_root_may_start(image, fd);
    out.reset(fd);
    if (code != ERROR_SUCCESS) return code;
  } else {
    mapped_path mapped;
    DWORD code = path_mapper::current().map(image, mapped);
    if (code != ERROR_SUCCESS) return code;
    if (!mapped.exists) return ERROR_FILE_NOT_FOUND;
    if (mapped.is_directory) return ERROR_ACCESS_DENIED;
    bool outside = false;
    out.reset(open_beneath(mapped, O_RDONLY, 0, &outside));
    if (out.get() < 0) return exec_error(errno);
  }
  char magic[2] = {};
  is_script = ::pread(out.get(), magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  return ERROR_SUCCESS;
}

}  // namespace

void detail::hold_next_child_before_exec_for_testing(void (*hook)(void*), void* argument) {
  g_before_exec_argument.store(argument, std::memory_order_relaxed);
  g_before_exec_hook.store(hook, std::memory_order_release);
}

bool resume_child_main_thread(HANDLE thread, DWORD& previous) {
  auto object = handle_table::instance().get_as<child_main_thread>(thread);
  if (!object) return false;
  previous = object->resume();
  let_go_once_resumed(object.get());
  return true;
}

std::shared_ptr<waitable> waiting_child_main_thread(DWORD id) {
  waiting_children& waiting = g_waiting.get();
  std::lock_guard guard(waiting.lock);
  waiting.drop_ended();
  auto it = waiting.by_id.find(static_cast<pid_t>(id));
  if (it == waiting.by_id.end()) return nullptr;
  return it->second;
}

}  // namespace kvn::platform

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment_block, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information) try {
  using namespace kvn::platform;
  if (startup_info == nullptr || process_information == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if ((application_name == nullptr || *application_name == 0) && (command_line == nullptr || *command_line == 0))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  constexpr DWORD known = CREATE_SUSPENDED | DETACHED_PROCESS | CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS |
                          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_PROTECTED_PROCESS |
                          EXTENDED_STARTUPINFO_PRESENT | CREATE_BREAKAWAY_FROM_JOB | CREATE_DEFAULT_ERROR_MODE |
                          CREATE_NO_WINDOW;
  if (creation_flags & ~known) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  if ((creation_flags & DETACHED_PROCESS) && (creation_flags & CREATE_NEW_CONSOLE))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // Every image, folder and variable of the child is the machine's: an account the
  // machine refuses gets ERROR_ACCESS_DENIED before any of them is looked for.
  const machine& own_machine = machine::current();

  const std::vector<HANDLE>* handle_list = nullptr;
  std::vector<HANDLE> listed_handles;
  bool protection_asked = (creation_flags & CREATE_PROTECTED_PROCESS) != 0;
  if (creation_flags & EXTENDED_STARTUPINFO_PRESENT) {
    auto* extended = reinterpret_cast<LPSTARTUPINFOEXW>(startup_info);
    if (startup_info->cb < sizeof(STARTUPINFOEXW)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    if (const auto* list = extended->lpAttributeList) {
      for (DWORD i = 0; i < list->count; ++i) {
        const auto& e = list->entries[i];
        if (e.attribute == PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL) protection_asked = true;
        if (e.attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
          const auto* handles = static_cast<const HANDLE*>(e.value);
          listed_handles.assign(handles, handles + e.size / sizeof(HANDLE));
          handle_list = &listed_handles;
        }
      }
    }
  }
  // The machine has no code integrity: no image carries the signing level a
  // protected process needs.
  if (protection_asked) return fail_with(ERROR_INVALID_IMAGE_HASH, FALSE);
  const bool suspended = (creation_flags & CREATE_SUSPENDED) != 0;

  std::wstring image;
  DWORD code = application_name && *application_name ? find_image_for_application_name(application_name, image)
                                                      : find_image_for_command_line(command_line, image);
  if (code != ERROR_SUCCESS) return fail_with(code, FALSE);

  child_plan plan;
  fd_holder image_fd, directory_fd, null_fd, error_read, error_write, gate_read, gate_write;
  code = open_image(image, image_fd, plan.image_is_script);
  if (code != ERROR_SUCCESS) return fail_with(code, FALSE);
  code = open_directory(current_directory, directory_fd);
  if (code != ERROR_SUCCESS) return fail_with(code, FALSE);

  const bool own_console = (creation_flags & (CREATE_NEW_CONSOLE | CREATE_NO_WINDOW | DETACHED_PROCESS)) != 0;
  plan.new_session = own_console;
  if ((startup_info->dwFlags & STARTF_USESTDHANDLES) || own_console) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) return fail_with(win32_error_from_errno(errno), FALSE);
    for (int& fd : plan.stream_fd) fd = null_fd.get();
  }
  std::vector<std::shared_ptr<const void>> stream_objects;  // held until the child has their descriptors
  const bool uses_std_handles = (startup_info->dwFlags & STARTF_USESTDHANDLES) != 0;
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  if (uses_std_handles) {
    handles[0] = startup_info->hStdInput;
    handles[1] = startup_info->hStdOutput;
    handles[2] = startup_info->hStdError;
  }
  if (inherit_handles && handle_list)
    if (const DWORD refused = listed_handles_reach_child(*handle_list, handles); refused != ERROR_SUCCESS)
      return fail_with(refused, FALSE);
  if (uses_std_handles) {
    for (int i = 0; i < 3; ++i) {
      int fd = -1;
      const DWORD refused = stream_descriptor(handles[i], inherit_handles != FALSE, handle_list, stream_objects, fd);
      if (refused != ERROR_SUCCESS) return fail_with(refused, FALSE);
      if (fd >= 0) plan.stream_fd[i] = fd;
    }
  }

  // The arguments and the environment.
  const std::wstring line = command_line && *command_line ? std::wstring(command_line)
                                                          : L"\"" + std::wstring(application_name) + L"\"";
  for (const auto& argument : split_command_line(line)) plan.arguments.push_back(to_utf8(argument));
  if (plan.arguments.empty()) plan.arguments.push_back(to_utf8(image));
  plan.environment = environment_block
                         ? environment_from_block(environment_block, (creation_flags & CREATE_UNICODE_ENVIRONMENT) != 0)
                         : environment::current().host_envp();
  const std::string held_prefix = std::string(machine::held_variable) + "=";
  std::erase_if(plan.environment, [&](const std::string& entry) {
    return starts_with_name(entry, command_line_variable) || starts_with_name(entry, command_line_pid_variable) ||
           starts_with_name(entry, held_prefix.c_str());
  });
  // A child on this process's machine (its KVN_MACHINE names the same folder, whichever
  // environment it gets) starts on the folder this process holds, not on what the
  // folder's name leads to by then.
  fd_holder machine_copy;
  for (const std::string& entry : plan.environment) {
    if (!starts_with_name(entry, "KVN_MACHINE=")) continue;
    std::string named = entry.substr(std::strlen("KVN_MACHINE="));
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    if (named != own_machine.root()) continue;
    std::string held = own_machine.held_entry();
    plan.machine_fd = own_machine.held_descriptor();
    const bool at_gate_number =
        plan.machine_fd == detail::gate_pipe_descriptor || plan.machine_fd == detail::gate_image_descriptor;
    if (suspended && at_gate_number) {
      // The gate program's numbers: the child gets the folder under another one.
      machine_copy.reset(::fcntl(plan.machine_fd, F_DUPFD_CLOEXEC, 10));
      if (machine_copy.get() < 0) return fail_with(win32_error_from_errno(errno), FALSE);
      plan.machine_fd = machine_copy.get();
      held = std::string(machine::held_variable) + "=" + std::to_string(plan.machine_fd) + held.substr(held.find(':'));
    }
    plan.environment.push_back(std::move(held));
    break;
  }
  plan.environment.push_back(std::string(command_line_variable) + to_utf8(line));
  plan.environment.push_back(std::string(command_line_pid_variable) + std::string(pid_digits, '0'));
  plan.pid_variable = plan.environment.size() - 1;
  for (auto& argument : plan.arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (auto& entry : plan.environment) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);

  if (suspended) {
    // A suspended child's exec comes after ResumeThread, where nobody can report its
    // failure: what it would fail with is found here, on the image held open that the
    // gate execs then, by a trial exec the kernel answers; where no trial can tell, by
    // a look at the files (detail/suspended_gate.h).
    plan.gate_program_fd = detail::suspended_gate_program();
    if (plan.gate_program_fd < 0) return fail_with(exec_error(errno), FALSE);
    int refusal = detail::exec_answer(plan.gate_program_fd, image_fd.get(), directory_fd.get(), plan.argv.data(),
                                      plan.envp.data());
    if (refusal < 0) refusal = detail::image_would_run(image_fd.get(), directory_fd.get());
    if (refusal != 0) return fail_with(exec_error(refusal), FALSE);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_with(win32_error_from_errno(errno), FALSE);
  error_read.reset(fds[0]);
  error_write.reset(fds[1]);
  if (suspended) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_with(win32_error_from_errno(errno), FALSE);
    gate_read.reset(fds[0]);
    gate_write.reset(fds[1]);
  }
  plan.image_fd = image_fd.get();
  plan.directory_fd = directory_fd.get();
  plan.gate_fd = gate_read.get();
  plan.error_fd = error_write.get();
  plan.suspended = suspended;
  plan.exec_argv = plan.argv.data();
  plan.exec_envp = plan.envp.data();
  plan.pid_digits_at = plan.envp[plan.pid_variable] + sizeof(command_line_pid_variable) - 1;
  // Read here, so that the child, which makes only system calls until its exec, has it.
  plan.scheduling = detail::process_normal_scheduling();
  plan.hook = g_before_exec_hook.exchange(nullptr, std::memory_order_acq_rel);
  if (plan.hook != nullptr) plan.hook_argument = g_before_exec_argument.load(std::memory_order_relaxed);

  // A program started here may be a dumper that has to read this process.
  detail::allow_descendants_to_trace();
  int pidfd = -1;
  const pid_t pid = detail::start_sharing_child(&child_main, &plan, pidfd);
  if (pid < 0) return fail_with(win32_error_from_errno(errno), FALSE);
  // The child has exec'd (a suspended one, the gate program) or ended: the error
  // pipe holds its failure, or ends once every start that holds a copy has exec'd.
  error_write.reset();
  gate_read.reset();
  int error = 0;
  ssize_t got;
  do got = ::read(error_read.get(), &error, sizeof error);
  while (got < 0 && errno == EINTR);
  if (got == sizeof error) {
    detail::reap_sharing_child(pidfd);
    return fail_with(exec_error(error), FALSE);
  }

  auto process = process_object::adopt_child(pid, pidfd);
  auto thread = std::make_shared<child_main_thread>(process, gate_write.release());
  if (suspended) hold_while_waiting(thread);
  process_information->hProcess = handle_table::instance().insert(process);
  process_information->hThread = handle_table::instance().insert(std::move(thread));
  process_information->dwProcessId = static_cast<DWORD>(pid);
  process_information->dwThreadId = static_cast<DWORD>(pid);
  if (process_attributes && process_attributes->bInheritHandle)
    handle_table::instance().set_inheritable(process_information->hProcess, true);
  if (thread_attributes && thread_attributes->bInheritHandle)
    handle_table::instance().set_inheritable(process_information->hThread, true);
  return TRUE;
} catch (const kvn::platform::machine_unusable& unusable) {
  // The image search and the environment are the machine's: an account the machine
  // folder's owner did not open the machine to starts nothing on it.
  return kvn::platform::fail_with(kvn::platform::answer_unusable(unusable), FALSE);
}

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attribute_count, DWORD flags,
                                       SIZE_T* size) {
  using namespace kvn::platform;
  if (size == nullptr || flags != 0 || attribute_count > 64) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const SIZE_T needed = offsetof(PROC_THREAD_ATTRIBUTE_LIST, entries) +
                        sizeof(PROC_THREAD_ATTRIBUTE_LIST::entry) * (attribute_count ? attribute_count : 1);
  if (list == nullptr || *size < needed) {
    *size = needed;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  list->capacity = attribute_count;
  list->count = 0;
  return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                               SIZE_T size, PVOID, SIZE_T*) {
  using namespace kvn::platform;
  if (list == nullptr || flags != 0 || value == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (attribute == PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL) {
    if (size != sizeof(DWORD)) return fail_with(ERROR_BAD_LENGTH, FALSE);
  } else if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
    if (size == 0 || size % sizeof(HANDLE)) return fail_with(ERROR_BAD_LENGTH, FALSE);
  } else {
    return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  }
  for (DWORD i = 0; i < list->count; ++i) {
    if (list->entries[i].attribute == attribute) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  }
  if (list->count >= list->capacity) return fail_with(ERROR_GEN_FAILURE, FALSE);
  list->entries[list->count++] = {attribute, value, size};
  return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST) {}

LPWSTR GetCommandLineW() {
  static std::wstring* line = [] {
    const char* pid_text = ::getenv("KVN_COMMAND_LINE_PID");
    const char* text = ::getenv("KVN_COMMAND_LINE");
    if (pid_text && text && std::strtol(pid_text, nullptr, 10) == static_cast<long>(::getpid()))
      return new std::wstring(kvn::platform::from_utf8(text));
    // Started otherwise: the arguments joined, quoted where they hold blanks.
    std::wstring joined;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    std::string bytes;
    if (fd >= 0) {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
      ::close(fd);
    }
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\0', start);
      if (end == std::string::npos) end = bytes.size();
      std::wstring argument = kvn::platform::from_utf8(std::string_view(bytes).substr(start, end - start));
      if (!joined.empty()) joined += L' ';
      if (argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos)
        joined += L"\"" + argument + L"\"";
      else
        joined += argument;
      start = end + 1;
    }
    return new std::wstring(std::move(joined));  // never freed: the pointer is handed out
  }();
  return line->data();
}
