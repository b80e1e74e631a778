#include "platform/files/detail/name_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/fcfs_lock.h"
#include "platform/files/detail/gate_file.h"

namespace kvn::platform::detail {

namespace {

// The threads of this process in line for the gate, held through the gate's wait on
// other processes: a child forked meanwhile starts it afresh, and takes the gate through a
// description of its own (gate() is made again in it): through the parent's one the two
// processes would be one holder.
fcfs_lock& process_lock() {
  static constinit fcfs_lock lock;
  static const bool renewed_in_child = (start_afresh_in_child([] { process_lock().renew(); }), true);
  (void)renewed_in_child;
  return lock;
}

constexpr const char* gate_name = "names.gate";

// The gate file of the current machine, open while the process uses that machine.
struct gate_file {
  opened_gate gate = open_gate_file(gate_name, 0644);
  gate_patience patience;
  // The line of the processes waiting for the gate's byte 0, its places from byte 4096.
  fair_line line{gate.fd, names_gate_line_places};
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

name_lock::name_lock() {
  if (t_depth != 0) {  // held by an outer lock of this thread
    ++t_depth;
    counted_ = true;
    return;
  }
  // One bound for both: another thread of this process may itself wait on the gate.
  wait_limit limit(gate_deadline());
  // The lock changes hands for this process's waiters too while the gate's line moves.
  if (!process_lock().lock_until(limit, [] { return gate().line.takes(0); })) {
    error_ = gate_busy_error;
    log_busy("held by another thread of this process");
    return;
  }
  counted_ = true;
  outermost_ = true;
  ++t_depth;
  gate_file& file = gate();
  const opened_gate& g = file.gate;
  if (g.refused) {
    error_ = gate_refused_error;
    return;
  }
  if (g.fd < 0) return;
  std::string line;
  gate_view view;
  view.line = &file.line;
  view.seen = [&] { return lock_seen_on(g.fd, 0); };
  view.holder = [&] { return find_lock_holder(g.fd, lock_request::ofd, F_WRLCK, 0, 1); };
  const gate_wait waited = wait_for_gate(
      file.patience, limit, true, view,
      [&](wait_limit& until) {
        return file.line.take([&] { return try_lock_byte(g.fd, F_WRLCK, 0); }, until, 0, false,
                              [&] { unlock_byte(g.fd, 0); });
      },
      line);
  if (waited == gate_wait::had) {
    held_fd_ = g.fd;
    line_ = &file.line;
    run_gate_taken_hook(gate_name);
  } else {
    error_ = gate_busy_error;
    if (!line.empty()) log_busy(line);
  }
}

name_lock::~name_lock() {
  if (!counted_) return;
  --t_depth;
  if (!outermost_) return;
  if (held_fd_ >= 0) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ::fcntl(held_fd_, F_OFD_SETLK, &lock);
    line_->handed_back();
  }
  process_lock().unlock();
}

}  // namespace kvn::platform::detail
