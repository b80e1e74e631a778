#include "platform/processes/detail/suspended_gate.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/processes/detail/sharing_child.h"

namespace kvn::platform::detail {

namespace {

// Flags and seals newer than some C libraries' headers.
constexpr unsigned memfd_exec = 0x10;  // MFD_EXEC (Linux 6.3 on; before, every memory file runs)
constexpr int seal_exec = 0x20;        // F_SEAL_EXEC (Linux 6.3 on)
constexpr int at_eaccess = 0x200;      // AT_EACCESS
constexpr int at_empty_path = 0x1000;  // AT_EMPTY_PATH

bool write_all(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Whether the system refuses executable memory files (vm.memfd_noexec 2, for this
// process's pid namespace).
bool memory_files_may_not_run() {
  std::ifstream in("/proc/sys/vm/memfd_noexec");
  int value = 0;
  return in >> value && value >= 2;
}

// The gate program in a sealed memory file, or -1.
int gate_in_memory_file() {
  if (memory_files_may_not_run()) {
    errno = EACCES;
    return -1;
  }
  fd_holder fd(::memfd_create("kvn-suspended-gate", MFD_CLOEXEC | MFD_ALLOW_SEALING | memfd_exec));
  if (fd.get() < 0 && errno == EINVAL) fd.reset(::memfd_create("kvn-suspended-gate", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return -1;
  if (!write_all(fd.get(), suspended_gate_program_bytes, suspended_gate_program_size)) return -1;
  constexpr int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (::fcntl(fd.get(), F_ADD_SEALS, seals | seal_exec) != 0 && ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0)
    return -1;
  return fd.release();
}

// The folder of the file that holds the layer's code (the program's image, or the shared
// object a host loaded), as this process maps it; "" when not found.
std::string folder_of_own_code() {
  const auto address = reinterpret_cast<std::uintptr_t>(&suspended_gate_program);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2) continue;
    if (address < start || address >= end || path_at <= 0) continue;
    const std::string path = line.substr(static_cast<std::size_t>(path_at));
    if (path.empty() || path[0] != '/') return {};
    return path.substr(0, path.rfind('/') + 1);
  }
  return {};
}

// The gate program in an unnamed file of the folder of the layer's code: a folder whoever
// started the program chose, where code runs. -1 with errno when it can't be made.
int gate_in_unnamed_file() {
  const std::string folder = folder_of_own_code();
  if (folder.empty()) {
    errno = ENOENT;
    return -1;
  }
  fd_holder written(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0500));
  if (written.get() < 0) return -1;
  if (!write_all(written.get(), suspended_gate_program_bytes, suspended_gate_program_size)) return -1;
  // A file open for writing can't be run: the gate is kept open for reading only.
  const std::string again = "/proc/self/fd/" + std::to_string(written.get());
  return ::open(again.c_str(), O_RDONLY | O_CLOEXEC);
}

struct made_gate {
  int fd;
  int error;
};

made_gate make_gate() {
  int fd = gate_in_memory_file();
  if (fd < 0) fd = gate_in_unnamed_file();
  return {fd, fd < 0 ? errno : 0};
}

// The header bytes the checks read: the "#!" line the kernel reads, or an ELF header.
constexpr std::size_t header_size = 256;

bool faccess_exec(int fd) {
  return ::syscall(SYS_faccessat2, fd, "", X_OK, at_eaccess | at_empty_path) == 0;
}

// Whether handlers of other formats are registered with the kernel.
bool other_formats_registered() {
  DIR* folder = ::opendir("/proc/sys/fs/binfmt_misc");
  if (folder == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "status" && name != "register") found = true;
  }
  ::closedir(folder);
  if (!found) return false;
  std::ifstream status("/proc/sys/fs/binfmt_misc/status");
  std::string word;
  return status >> word && word == "enabled";
}

int file_would_run(int fd, int directory_fd, int depth);

// The deepest interpreter the kernel runs: a script's interpreter is at depth 1, so a
// chain of five scripts, each the interpreter of the one before, ends at depth 5, and a
// chain of six answers ELOOP.
constexpr int deepest_interpreter = 5;

// Opens the interpreter `path` as the kernel does from the child (a relative one from its
// folder): what isn't a regular file it may run answers EACCES, one past the deepest
// level ELOOP (a missing or refused one answers first), then it is checked as an image
// of its own.
int interpreter_would_run(const std::string& path, int directory_fd, int depth) {
  // The kernel looks the empty name up too and finds the child's folder, no file to run.
  if (path.empty()) return EACCES;
  // Looked at without opening it for reading, which would wait for a writer on a FIFO.
  fd_holder found(::openat(directory_fd, path.c_str(), O_PATH | O_CLOEXEC));
  if (found.get() < 0) return errno;
  struct stat st {};
  if (::fstat(found.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (!faccess_exec(found.get())) return errno;
  if (depth > deepest_interpreter) return ELOOP;
  fd_holder fd(::openat(directory_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // One that may be run but not read: its format is the exec's to find.
  if (fd.get() < 0 && errno == EACCES) return 0;
  if (fd.get() < 0) return errno;
  return file_would_run(fd.get(), directory_fd, depth);
}

// The machine this build runs on, as ELF headers name it.
#if defined(__x86_64__)
constexpr int native_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int native_machine = EM_AARCH64;
#else
constexpr int native_machine = EM_NONE;
#endif

int elf_would_run(int fd, const unsigned char* header, std::size_t got, int directory_fd) {
  if (got < sizeof(Elf64_Ehdr) || header[EI_CLASS] != ELFCLASS64) {
    // A 32-bit program runs where the kernel has the 32-bit ABI; that is the exec's to find.
    if (got >= sizeof(Elf32_Ehdr) && header[EI_CLASS] == ELFCLASS32) return 0;
    return ENOEXEC;
  }
  Elf64_Ehdr elf;
  std::memcpy(&elf, header, sizeof elf);
  if ((elf.e_type != ET_EXEC && elf.e_type != ET_DYN) || elf.e_machine != native_machine ||
      elf.e_phentsize != sizeof(Elf64_Phdr) || elf.e_phnum == 0 || elf.e_phnum > 65536 / sizeof(Elf64_Phdr))
    return ENOEXEC;
  std::vector<Elf64_Phdr> headers(elf.e_phnum);
  const auto size = static_cast<ssize_t>(headers.size() * sizeof(Elf64_Phdr));
  if (::pread(fd, headers.data(), static_cast<std::size_t>(size), static_cast<off_t>(elf.e_phoff)) != size)
    return EIO;
  for (const Elf64_Phdr& program_header : headers) {
    if (program_header.p_type != PT_INTERP) continue;
    if (program_header.p_filesz < 2 || program_header.p_filesz > 4096) return ENOEXEC;
    std::string loader(program_header.p_filesz, '\0');
    if (::pread(fd, loader.data(), loader.size(), static_cast<off_t>(program_header.p_offset)) !=
        static_cast<ssize_t>(loader.size()))
      return EIO;
    if (loader.back() != '\0') return ENOEXEC;
    loader.resize(std::strlen(loader.c_str()));
    // The loader must be an ELF program itself (else ELIBBAD, as the kernel answers).
    fd_holder loader_fd(::openat(directory_fd, loader.c_str(), O_RDONLY | O_CLOEXEC));
    if (loader_fd.get() < 0) return errno;
    if (!faccess_exec(loader_fd.get())) return errno;
    unsigned char magic[SELFMAG] = {};
    if (::pread(loader_fd.get(), magic, SELFMAG, 0) != SELFMAG || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
      return ELIBBAD;
    return 0;
  }
  return 0;
}

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

// The kernel's "#!" rule, on the first 256 bytes with those past the file's end read as
// NUL. The line ends at the first newline before any NUL. Without one, it runs to the
// last of the 256 bytes, and the interpreter's name must end at a blank, a tab or a NUL
// within them (a file shorter than 256 bytes ends it), else it may be cut: ENOEXEC.
// Blanks at the line's end are dropped; the name is what follows "#!" and its blanks, up
// to a blank, a tab, a NUL or the line's end. A line with nothing there is ENOEXEC, but
// a name ended by a NUL at once (a file of "#!" and blanks, with no newline) is the
// empty name, which the kernel looks up (interpreter_would_run).
int script_would_run(const unsigned char* header, int directory_fd, int depth) {
  constexpr std::size_t last = header_size - 1;
  std::size_t line_end = 2;
  while (line_end < header_size && header[line_end] != '\n' && header[line_end] != '\0') ++line_end;
  if (line_end == header_size || header[line_end] != '\n') {
    std::size_t name = 2;
    while (name <= last && blank(header[name])) ++name;
    if (name > last) return ENOEXEC;
    std::size_t name_end = name;
    while (name_end <= last && !blank(header[name_end]) && header[name_end] != '\0') ++name_end;
    if (name_end > last) return ENOEXEC;
    line_end = last;
  }
  while (blank(header[line_end - 1])) --line_end;
  std::size_t begin = 2;
  while (begin < line_end && blank(header[begin])) ++begin;
  if (begin >= line_end) return ENOEXEC;
  std::size_t end = begin;
  while (end < line_end && !blank(header[end]) && header[end] != '\0') ++end;
  return interpreter_would_run(std::string(reinterpret_cast<const char*>(header) + begin, end - begin),
                               directory_fd, depth + 1);
}

int file_would_run(int fd, int directory_fd, int depth) {
  // A regular file, with the right to run it, on a mount that lets files run (faccessat
  // checks noexec too).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (!faccess_exec(fd)) return errno;
  unsigned char header[header_size] = {};  // past the file's end, NUL as the kernel reads it
  const ssize_t read = ::pread(fd, header, sizeof header, 0);
  if (read < 0) return errno;
  const auto got = static_cast<std::size_t>(read);
  if (got >= 2 && header[0] == '#' && header[1] == '!') return script_would_run(header, directory_fd, depth);
  if (got >= SELFMAG && std::memcmp(header, ELFMAG, SELFMAG) == 0)
    return elf_would_run(fd, header, got, directory_fd);
  return other_formats_registered() ? 0 : ENOEXEC;
}

// The trial exec (exec_answer): what its child does, prepared before the start.
struct trial_plan {
  int gate_program_fd;
  int go_fd;  // the read end of a pipe that holds the trial's byte for the gate
  int image_fd;
  int directory_fd;
  int report_fd;  // the write end of the report pipe
  char* const* argv;
  char* const* envp;
};

// What the gate reports in a trial: -1 where it may not be traced; -2 once traced, then
// the exec's errno where the exec fails (nothing where it took the image). A gate ended
// before it reported being traced (a seccomp filter that ends a process calling ptrace,
// say) has told nothing either.
constexpr int trial_untold = -1;
constexpr int trial_traced = -2;

[[noreturn]] KVN_CHILD_CODE void trial_fail(int report_fd) {
  const int untold = trial_untold;
  child_syscall(SYS_write, report_fd, reinterpret_cast<long>(&untold), sizeof untold);
  child_syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

KVN_CHILD_CODE int trial_moved_up(int report_fd, int fd) {
  const long moved = child_syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 10);
  if (moved < 0) trial_fail(report_fd);
  return static_cast<int>(moved);
}

// The trial's child: runs the gate program as a suspended child does, in the child's
// folder with its arguments and environment, the image at 4, and the trial's byte
// already on the gate's pipe at 3 and the report pipe at 5. The gate asks to be traced
// and execs the image at once: nothing that shares this program's memory asks for the
// trace (a filter that ends a process doing so ends the gate alone). No core file is
// written for it. Every signal action is the default and none blocked first: the child
// runs in the caller's memory, and a blocked SIGTRAP would not stop the gate.
KVN_CHILD_CODE int trial_child(void* argument) {
  const trial_plan& plan = *static_cast<const trial_plan*>(argument);
  child_reset_signals();
  const int report_fd = trial_moved_up(plan.report_fd, plan.report_fd);
  // Ended with the thread that waits for it, whatever ends that thread.
  child_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  const struct rlimit no_core {};
  child_syscall(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(&no_core), 0);
  if (plan.directory_fd >= 0 && child_syscall(SYS_fchdir, plan.directory_fd) < 0) trial_fail(report_fd);
  const int gate = trial_moved_up(report_fd, plan.gate_program_fd);
  const int go = trial_moved_up(report_fd, plan.go_fd);
  const int image = trial_moved_up(report_fd, plan.image_fd);
  if (child_syscall(SYS_close_range, 3, ~0u, 4 /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 4096; ++fd) child_syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  if (child_syscall(SYS_dup2, go, gate_pipe_descriptor) < 0 ||
      child_syscall(SYS_dup2, image, gate_image_descriptor) < 0 ||
      child_syscall(SYS_dup2, report_fd, gate_report_descriptor) < 0)
    trial_fail(report_fd);
  child_syscall(SYS_execveat, gate, reinterpret_cast<long>(""), reinterpret_cast<long>(plan.argv),
                reinterpret_cast<long>(plan.envp), AT_EMPTY_PATH);
  trial_fail(report_fd);
}

// A bound that only catches a hang: the trial's child answers as soon as its exec has.
constexpr auto trial_bound = std::chrono::seconds(60);

// Waits for `fd` to be readable until `deadline`: whether it is.
bool readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Ends the trial's child (stopped before its image's first instruction, or already
// ended) and reaps it through its pidfd, waiting for its end at most the bound. A host's
// waitpid(-1, ...) may see a traced child and reap it first: nothing is left then either.
void end_trial_child(int pidfd) {
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  if (readable_by(pidfd, std::chrono::steady_clock::now() + trial_bound)) {
    siginfo_t info{};
    int done;
    do done = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | __WALL);
    while (done != 0 && errno == EINTR);
  }
  ::close(pidfd);
}

}  // namespace

int suspended_gate_program() noexcept {
  static const made_gate gate = make_gate();
  if (gate.fd < 0) errno = gate.error;
  return gate.fd;
}

int image_would_run(int image_fd, int directory_fd) { return file_would_run(image_fd, directory_fd, 0); }

int exec_answer(int gate_program_fd, int image_fd, int directory_fd, char* const* argv, char* const* envp) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return trial_untold;
  fd_holder go(fds[0]);
  const ssize_t put = ::write(fds[1], &gate_trial_byte, 1);
  ::close(fds[1]);
  if (put != 1 || ::pipe2(fds, O_CLOEXEC) != 0) return trial_untold;
  fd_holder report(fds[0]);
  trial_plan plan{gate_program_fd, go.get(), image_fd, directory_fd, fds[1], argv, envp};
  int pidfd = -1;
  const pid_t pid = start_sharing_child(&trial_child, &plan, pidfd);
  ::close(fds[1]);
  if (pid < 0) return trial_untold;
  // The child runs the gate, or ended: the pipe holds their reports, and ends with the
  // image's exec or their end.
  int said[2] = {trial_untold, trial_untold};
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + trial_bound;
  while (got < sizeof said && readable_by(report.get(), deadline)) {
    const ssize_t read = ::read(report.get(), reinterpret_cast<char*>(said) + got, sizeof said - got);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  int code = trial_untold;
  if (got >= sizeof(int) && said[0] == trial_traced) {
    // Traced and at its exec: an errno after that, or the pipe's end with the exec.
    if (got == sizeof(int)) code = 0;
    else if (got == sizeof said) code = said[1];
  }
  end_trial_child(pidfd);
  // EPERM may be the trace's own doing (a security module that refuses a traced
  // program a change of its domain), not the exec's answer.
  return code == EPERM ? trial_untold : code;
}

bool waits_at_suspended_gate(pid_t pid) {
  const std::string image = "/proc/" + std::to_string(pid) + "/exe";
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != suspended_gate_program_size)
    return false;
  fd_holder fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::vector<unsigned char> bytes(suspended_gate_program_size);
  return ::pread(fd.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
         std::memcmp(bytes.data(), suspended_gate_program_bytes, bytes.size()) == 0;
}

}  // namespace kvn::platform::detail
