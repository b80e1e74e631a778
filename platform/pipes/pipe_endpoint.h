// The objects behind named-pipe handles: a server's pipe instances with the per-process
// listener that hands connections to them, and the client's end of a connection.
// Differences from Windows: byte mode and blocking calls only; every instance of one name
// belongs to the process that created the first one; the security attributes given at
// creation are not kept: a server takes connections of the accounts that may use the
// machine (its owner, root, its own account, and on an opened machine those the folder's
// mode admits), and a client reaches servers of root, of the machine folder's owner and of
// its own account (and of one more account where its caller names it).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/pipes/pipe_io.h"
#include "platform/pipes/pipe_name.h"

namespace kvn::platform {

class pipe_listener;

// What both ends of a pipe offer to ReadFile, WriteFile, FlushFileBuffers and CancelIoEx.
// Each call returns ERROR_SUCCESS or the Win32 code of its failure. An end lives until its
// last handle closes, whichever that is (a duplicate shares the end): the close of
// another handle ends only the calls made through that handle.
class pipe_end : public io_object {
 public:
  object_kind kind() const override { return object_kind::pipe; }
  void on_handle_added(HANDLE handle) override;
  void on_handle_closed(HANDLE handle) override;
  DWORD file_type() const override { return FILE_TYPE_PIPE; }

  // Overlapped calls are not supported on pipes (ERROR_NOT_SUPPORTED).
  DWORD read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
  DWORD write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
  // Ends the calls blocked on this end now and returns when they have left;
  // ERROR_NOT_FOUND when none was blocked.
  DWORD cancel(OVERLAPPED* overlapped) override;

  virtual DWORD read(void* buffer, DWORD size, DWORD* transferred) = 0;
  virtual DWORD write(const void* buffer, DWORD size, DWORD* transferred) = 0;
  // PeekNamedPipe: copies what is there without taking it, and counts it.
  virtual DWORD peek(void* buffer, DWORD size, DWORD* copied, DWORD* available) = 0;
  void cancel_io() { cancel_.cancel(); }
  // The process at the client end of the connection; 0 when none is connected.
  virtual pid_t client_process() const = 0;
  // The process that serves the pipe (that created its instances).
  virtual pid_t server_process() const = 0;
  // The connection's end to give a child as a standard stream (pipe_stream::hand_to_child);
  // null when no client is connected.
  virtual std::shared_ptr<pipe_stream> connected_stream() const = 0;

 protected:
  // At the close of the end's last handle, its calls ended.
  virtual void on_last_handle_closed() = 0;

  io_cancel cancel_;
};

class pipe_client_end final : public pipe_end {
 public:
  // Takes the connected socket (and maps the connection's disconnect mark, -1: none);
  // the serving process comes from its peer credentials.
  pipe_client_end(int fd, int mark_fd);
  DWORD read(void* buffer, DWORD size, DWORD* transferred) override;
  DWORD write(const void* buffer, DWORD size, DWORD* transferred) override;
  DWORD peek(void* buffer, DWORD size, DWORD* copied, DWORD* available) override;
  DWORD flush() override;
  pid_t client_process() const override;
  pid_t server_process() const override { return server_pid_; }
  std::shared_ptr<pipe_stream> connected_stream() const override { return stream_; }

 private:
  // Ends the connection (pipe_stream::close_end).
  void on_last_handle_closed() override;

  std::shared_ptr<pipe_stream> stream_;
  pid_t server_pid_ = 0;
};

class pipe_server_instance final : public pipe_end {
 public:
  explicit pipe_server_instance(std::shared_ptr<pipe_listener> listener);
  ~pipe_server_instance() override;

  DWORD read(void* buffer, DWORD size, DWORD* transferred) override;
  DWORD write(const void* buffer, DWORD size, DWORD* transferred) override;
  DWORD peek(void* buffer, DWORD size, DWORD* copied, DWORD* available) override;
  DWORD flush() override;
  pid_t client_process() const override;
  pid_t server_process() const override;
  std::shared_ptr<pipe_stream> connected_stream() const override { return current_stream(); }
  // The account of the connected client (from the connection's credentials); nullopt
  // when none is connected.
  std::optional<uid_t> client_account() const;
  // Whether another process took the pipe's name over (take_name_over) since this
  // instance's process took it: no client reaches this instance any more.
  bool name_taken_over() const;

  // Listens (a disconnected instance again) and blocks until a client is connected:
  // ERROR_SUCCESS, or ERROR_PIPE_CONNECTED when one connected before the call, or
  // ERROR_OPERATION_ABORTED when cancelled or closed.
  DWORD wait_for_client();
  // Ends the current connection; the instance takes no client (an open answers 231 when
  // no other instance listens) until its next wait_for_client.
  void disconnect();

  // Called by the listener with its lock held, for a client that asked to connect: when
  // this instance listens, sends the client its grant with the connection's disconnect
  // mark (`mark_fd`, not taken; -1: none) and takes the connection, under the
  // instance's lock, so that the instance's close comes before the grant (the instance
  // is then not offered) or after it (the client meets a connection its server closed).
  enum class offer_result {
    refused,      // not listening (connected, disconnected or closed): `fd` stays the caller's
    taken,        // granted: `fd` is the instance's now
    client_gone,  // the grant could not be sent: `fd` stays the caller's
  };
  offer_result offer_connection(int fd, pid_t pid, uid_t uid, int mark_fd);
  bool is_listening() const;

 private:
  // Leaves the listener, and ends the connection as a close does (pipe_stream::close_end).
  void on_last_handle_closed() override;
  std::shared_ptr<pipe_stream> current_stream() const;
  void leave_listener();

  mutable std::mutex lock_;
  std::condition_variable connected_;
  std::shared_ptr<pipe_listener> listener_;
  std::shared_ptr<pipe_stream> stream_;
  pid_t client_pid_ = 0;
  uid_t client_uid_ = 0;
  bool closed_ = false;
  bool disconnected_ = false;  // by disconnect, until the next wait_for_client
};

struct pipe_creation {
  DWORD max_instances = 1;
  DWORD default_timeout_ms = 0;
  bool first_instance = false;
};

// Creates one more instance of a pipe: null with the Win32 code in `error` (5 when
// `first_instance` is asked and the name exists, 231 when every instance is taken). Why a
// first instance was refused with 5 is kept for the thread (first_instance_refusal_here).
std::shared_ptr<pipe_server_instance> create_pipe_instance(const pipe_name& name, const pipe_creation& creation,
                                                           DWORD* error);
// Why this thread's last create_pipe_instance of a first instance answered 5: 0 none (it
// did not), 1 another process held the name's lock, 2 any other reason.
int first_instance_refusal_here();
void forget_first_instance_refusal();
// Whether this thread's creates refused because another process holds the name leave
// that process unnamed (the caller names it: say_name_holder).
void leave_name_holders_unsaid(bool unsaid);
// Says once per pipe name in a process which process holds the lock of `name`, as a
// refused create does; false (nothing said) when no process holds it now.
bool say_name_holder(const pipe_name& name);
// No account besides root, the machine folder's owner and the process's own.
constexpr uid_t kNoOtherAccount = static_cast<uid_t>(-1);

// The calls below reach a server of root, of the machine folder's owner, of this
// process's account or of `accepted`; a server of any other account is taken as none
// (2), said in one line on the standard error.
// Connects to a free instance: null with 2 when no server has the name, 231 when all are busy.
std::shared_ptr<pipe_client_end> connect_to_pipe(const pipe_name& name, DWORD* error,
                                                 uid_t accepted = kNoOtherAccount);
// The process that listens on the pipe's socket now (it serves the pipe), without taking an
// instance: 0 when no server has the name.
pid_t serving_process(const pipe_name& name, uid_t accepted = kNoOtherAccount);
// The process and account that listen on the pipe's socket now, whatever the account: it is
// only connected to and closed, nothing is written to it. nullopt when no server has the name.
std::optional<ucred> serving_credentials(const pipe_name& name);
// Waits until an instance is free: ERROR_SUCCESS, 2 when no server has the name, 121 when the
// time-out passed. `timeout_ms` 0 uses the pipe's default, 0xFFFFFFFF waits for ever.
DWORD wait_for_pipe(const pipe_name& name, DWORD timeout_ms, uid_t accepted = kNoOtherAccount);
// Removes the lock file and the socket file at the pipe's name, whoever serves it, where
// the pipes/ folder lets this process remove them (the owner's and root's: it is sticky),
// so that this process's next server of the name takes it: ERROR_SUCCESS, else the code
// (5 for a file it may not remove, named in a line). The process that served the name
// finds at its next look that its name was taken over (name_taken_over) and keeps the
// name's new files at its end.
DWORD take_name_over(const pipe_name& name);

// For tests: `hook` runs in a waiting client right after it mapped the pipe's
// free-instance word and before its first look at it (null: none).
void set_free_word_mapped_hook_for_testing(void (*hook)());
// For tests: `hook` runs in a client (CreateFileW, WaitNamedPipeW) right after its
// connection to the listener is made and before it asks its question, given the
// connection's descriptor (null: none).
void set_client_connected_hook_for_testing(void (*hook)(int connection));
// For tests: `hook` runs in a create of the pipe `name` right before it waits for this
// process's own last close of the name to let go of it (null: none).
void set_own_close_wait_hook_for_testing(void (*hook)(const pipe_name& name));

}  // namespace kvn::platform
