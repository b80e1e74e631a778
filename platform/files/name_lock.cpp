#include "platform/files/detail/name_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/files/detail/gate_file.h"

namespace kvn::platform::detail {

namespace {

// Held through the gate's wait on other processes: a child forked meanwhile starts it
// afresh, and takes the gate through a description of its own (gate() is made again in
// it): through the parent's one the two processes would be one holder.
std::recursive_timed_mutex& process_lock() {
  static std::recursive_timed_mutex lock;
  static const bool renewed_in_child =
      (start_afresh_in_child([] { new (&process_lock()) std::recursive_timed_mutex(); }), true);
  (void)renewed_in_child;
  return lock;
}

constexpr const char* gate_name = "names.gate";

// The gate file of the current machine, open while the process uses that machine.
struct gate_file {
  opened_gate gate = open_gate_file(gate_name, 0644);
  gate_patience patience;
  gate_file() = default;
  gate_file(const gate_file&) = delete;
  gate_file& operator=(const gate_file&) = delete;
  ~gate_file() {
    if (gate.fd >= 0) ::close(gate.fd);
  }
};

gate_file& gate() {
  static auto& gate = make_per_machine<gate_file>([] { return new gate_file(); });
  return gate.get();
}

thread_local int t_depth = 0;

// `holder`: who holds the gate ("held by ...").
void log_busy(const std::string& holder) {
  say_line("files", "the gate file " + machine::current().folder("objects") + "/" + gate_name +
                        " is held by another process or thread beyond the wait limit (" + holder +
                        "); the name is not made");
}

}  // namespace

name_lock::name_lock() : guard_(process_lock(), std::defer_lock) {
  // One bound for both: another thread of this process may itself wait on the gate.
  const auto deadline = gate_deadline();
  if (!guard_.try_lock_until(deadline)) {
    error_ = gate_busy_error;
    log_busy("held by another thread of this process");
    return;
  }
  counted_ = true;
  if (t_depth++ != 0) return;  // held by an outer lock of this thread
  gate_file& file = gate();
  const opened_gate& g = file.gate;
  if (g.refused) {
    error_ = gate_refused_error;
    return;
  }
  if (g.fd < 0) return;
  const bool got = lock_byte_until(g.fd, F_WRLCK, 0, file.patience.until(deadline));
  const bool first_given_up = file.patience.record(got);
  if (got) {
    held_fd_ = g.fd;
    run_gate_taken_hook(gate_name);
  } else {
    error_ = gate_busy_error;
    if (first_given_up) log_busy(gate_holder(g.fd, F_WRLCK, 0, 1));
  }
}

name_lock::~name_lock() {
  if (!counted_) return;
  if (--t_depth == 0 && held_fd_ >= 0) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ::fcntl(held_fd_, F_OFD_SETLK, &lock);
  }
}

}  // namespace kvn::platform::detail
