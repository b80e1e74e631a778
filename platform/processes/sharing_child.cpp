#include "platform/processes/detail/sharing_child.h"

#include <link.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>

namespace kvn::platform::detail {

namespace {

// The child's stack: enough for its few frames and a lazily bound call of a test's
// hook. Mapped for each start (several threads start children at once), with a page
// below it that faults rather than let an overflow reach another mapping.
constexpr std::size_t child_stack_size = 64 * 1024;
constexpr std::size_t guard_size = 4096;

constinit bool g_own_image_runs_helpers = false;

int find_main_program(dl_phdr_info* info, std::size_t, void* data) {
  // The first object reported is the main program.
  const auto address = reinterpret_cast<ElfW(Addr)>(&note_own_image_runs_helpers);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    const ElfW(Addr) start = info->dlpi_addr + p.p_vaddr;
    if (p.p_type == PT_LOAD && address >= start && address < start + p.p_memsz) *static_cast<bool*>(data) = true;
  }
  return 1;
}

}  // namespace

pid_t start_sharing_child(int (*body)(void*), void* argument, int& pidfd) noexcept {
  pidfd = -1;
  void* const mapped = ::mmap(nullptr, guard_size + child_stack_size, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return -1;
  char* const stack = static_cast<char*>(mapped) + guard_size;
  if (::mprotect(stack, child_stack_size, PROT_READ | PROT_WRITE) != 0) {
    const int error = errno;
    ::munmap(mapped, guard_size + child_stack_size);
    errno = error;
    return -1;
  }
  // Every signal, those the C library keeps for itself too: none of the program's
  // handlers may run in the child before it has set them to their defaults.
  std::uint64_t all = ~std::uint64_t{0}, before = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, sizeof all);
  // Exit signal 0: the child's end raises nothing here, and only a wait with __WALL
  // (or on its pidfd with __WALL) sees it.
  int got_pidfd = -1;
  const pid_t pid =
      ::clone(body, stack + child_stack_size, CLONE_VM | CLONE_VFORK | CLONE_PIDFD, argument, &got_pidfd);
  const int error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof before);
  // The child has exec'd or ended: nothing runs on its stack any more.
  ::munmap(mapped, guard_size + child_stack_size);
  if (pid < 0) {
    errno = error;
    return -1;
  }
  pidfd = got_pidfd;
  return pid;
}

void reap_sharing_child(int pidfd) noexcept {
  if (pidfd < 0) return;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL) != 0 &&
         errno == EINTR) {
  }
  ::close(pidfd);
}

void note_own_image_runs_helpers() noexcept {
  bool in_main = false;
  dl_iterate_phdr(find_main_program, &in_main);
  g_own_image_runs_helpers = in_main;
}

bool own_image_runs_helpers() noexcept { return g_own_image_runs_helpers; }

}  // namespace kvn::platform::detail
