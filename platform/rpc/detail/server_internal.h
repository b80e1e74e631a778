// Internals of the server side shared by its files: a client connection with its reading
// state and its queue of replies, the call counts of client processes, the endpoints'
// listeners, the I/O role and the pool that runs calls.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/rpc/detail/call_bounds.h"
#include "platform/rpc/detail/rpc_internal.h"

namespace kvn::platform::rpc::detail {

// Calls in progress (running, or with a reply not yet written) of one connection, and of
// one client process over all its connections. A connection that reaches either bound
// between frames is held: it takes no request until each bound it was held for is left
// well behind (its own calls below half its bound, its process's below three quarters of
// the process's), so that it does not stop and start at every call; meanwhile only
// cancels are read from it. The process's bound is above a connection's so that nested
// calls between two processes still complete, and well below the pool's 4,096 threads so
// that one process never takes every thread.
constexpr std::size_t max_calls_per_connection = connection_call_bound;
constexpr std::size_t max_calls_per_process = process_call_bound;
constexpr std::size_t resume_calls_per_connection = connection_resume_below;
constexpr std::size_t resume_calls_per_process = process_resume_below;

// A client process (by the pid taken at accept), shared by its connections.
struct client_process {
  pid_t pid = 0;
  std::atomic<std::size_t> calls{0};
  std::mutex mu;  // held
  std::vector<std::weak_ptr<server_connection>> held;  // connections not read for the limits
  std::atomic<std::size_t> held_count{0};
  std::atomic<bool> resume_posted{false};  // on the I/O role's list of processes to look at
};

// A frame waiting to be written: a call's reply or fault.
struct out_frame {
  frame_header header{};
  std::string payload;
  std::size_t done = 0;  // bytes of header and payload written
  bool ends_call = true;
};

struct server_connection {
  std::uint64_t id = 0;
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups at connect time
  int pidfd = -1;
  std::wstring endpoint;
  std::shared_ptr<client_process> process;
  std::atomic<bool> closed{false};
  bool contexts_dead = false;  // guarded by the context registry's lock
  // Read state, the I/O role's holder only.
  unsigned char header_bytes[sizeof(frame_header)] = {};
  std::size_t header_have = 0;
  frame_header header{};
  std::string payload;
  bool in_frame = false;
  clock::time_point frame_deadline{};
  // Bytes read but not taken apart while the connection is held: the start of its next
  // frame, which is not a cancel (or not known to be one yet).
  std::string stash;
  // Guarded by mu.
  std::mutex mu;
  // Calls in progress by id, for the client's cancel; an id stays until its reply is
  // written or dropped.
  std::unordered_map<std::uint32_t, std::weak_ptr<server_call_state>> calls;
  std::deque<out_frame> out;
  // Held for the bounds: no request is taken, cancels still are. Written by the I/O
  // role's holder only (so it reads them without the lock).
  bool held = false;
  bool held_for_connection = false;  // the connection's own bound was reached
  bool held_for_process = false;     // its process's bound was reached
  bool input_off = false;            // held, and a request's header waits in the stash
  std::uint32_t events = 0;  // the events the I/O role waits for
  // The steady clock's time (ns) of the last byte written while replies wait, 0 when
  // none waits.
  std::atomic<std::int64_t> waiting_since{0};

  ~server_connection();
};

struct listener {
  std::wstring name;
  int lock_fd = -1;
  int fd = -1;
  std::string socket_path;
  std::string lock_path;
  bool accept_paused = false;  // the I/O role's holder only
};

struct server_state {
  std::mutex mu;  // endpoints, start of the I/O role
  std::vector<std::unique_ptr<listener>> listeners;
  int epoll_fd = -1;
  int wake_fd = -1;  // an eventfd: processes to look at were posted
  std::atomic<std::uint64_t> next_connection{1};
  // The I/O role's holder only.
  std::unordered_map<server_connection*, std::shared_ptr<server_connection>> connections;
  std::unordered_map<pid_t, std::weak_ptr<client_process>> processes;
  std::unordered_set<pid_t> refused_logged;
  std::vector<listener*> paused_listeners;
  clock::time_point accept_resume{};
  std::vector<std::shared_ptr<server_call_state>> ready;  // requests read in this wake-up
  // Processes whose held connections may be read again (posted by any thread).
  std::mutex posted_mu;
  std::vector<std::shared_ptr<client_process>> posted;
};

server_state& server();

// Starts the I/O role's threads once (under server().mu); false when it can't.
bool ensure_io_thread();
// Runs `work` on a thread of the call pool for the client process `process` (0: a job of
// no client process).
void submit_to_pool(std::function<void()> work, pid_t process);
// Writes a call's reply or fault, at once when the socket takes it, else queued for the
// I/O role. The call counts as in progress until it is written (or dropped because the
// connection closed).
void send_reply(server_connection& conn, frame_header header, std::string payload);

// In server.cpp: runs a request read from a connection, and runs down the context handles
// of a connection that ended.
void run_call(const std::shared_ptr<server_call_state>& call);
void run_down_connection(const std::shared_ptr<server_connection>& conn);

// Called each time a connection is held for the bounds (tests only).
void set_hold_hook_for_tests(void (*hook)());

}  // namespace kvn::platform::rpc::detail
