// Named pipes: "\\.\pipe\NAME" servers and the waits for them. CreateFileW opens a pipe's
// client end and ReadFile, WriteFile, FlushFileBuffers and CancelIoEx work on both ends.
// Differences from Windows: byte mode and blocking calls only (message modes, PIPE_NOWAIT
// and overlapped calls give ERROR_NOT_SUPPORTED); the pipe buffer is the socket's; the
// security descriptor is not kept (bInheritHandle is): a server serves the accounts
// that may use the machine and a client reaches servers of root, of the machine
// folder's owner and of its own account only (another server counts as none: 2); every call that uses the machine
// answers ERROR_ACCESS_DENIED where this account may not use it;
// FlushFileBuffers fails with ERROR_BROKEN_PIPE once the peer has closed its end.
#pragma once

#include <sys/types.h>

#include "platform/files/files.h"  // FILE_FLAG_FIRST_PIPE_INSTANCE
#include "platform/base/win_types.h"

constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;

constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_NOWAIT = 0x00000001;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_NOWAIT = 0x00000001;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// Creates an instance of a named pipe; INVALID_HANDLE_VALUE and the last error on failure:
// 123 for a name outside "\\.\pipe\", 87 for bad counts or modes, 5 when
// FILE_FLAG_FIRST_PIPE_INSTANCE is given and the name exists, 231 when every instance is taken.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Waits until a client connects: FALSE with ERROR_PIPE_CONNECTED when one connected before
// the call, with ERROR_OPERATION_ABORTED when CancelIoEx or CloseHandle ended the wait.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);
// Ends the instance's connection; the client's ReadFile, WriteFile and PeekNamedPipe
// answer ERROR_PIPE_NOT_CONNECTED from then on, what it had not read left unread (after
// the server's CloseHandle or end they answer ERROR_BROKEN_PIPE, or ERROR_NO_DATA for a
// write).
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);
// Copies up to nBufferSize bytes of what is there without taking them and counts what is
// there, on either end of a named pipe; never blocks. lpBytesLeftThisMessage gets 0 (byte
// mode). FALSE with ERROR_INVALID_HANDLE for a handle that is no named pipe's end,
// ERROR_BROKEN_PIPE once the peer is gone and nothing is left, ERROR_PIPE_NOT_CONNECTED
// on a client after the server's DisconnectNamedPipe, ERROR_PIPE_LISTENING on a server
// with no client.
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
// Waits until an instance of the pipe is free: FALSE with 2 when no server has the name,
// 121 when the time-out passes (NMPWAIT_USE_DEFAULT_WAIT: the server's default time-out).
BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);
// The connected client's process id and its session (platform/pipes/session.h):
// FALSE with ERROR_PIPE_NOT_CONNECTED when no client is connected; the session call FALSE
// with ERROR_ACCESS_DENIED when another account holds the session the client names.
BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId);
BOOL GetNamedPipeClientSessionId(HANDLE Pipe, PULONG ClientSessionId);
// The process that serves the pipe (the one that listens on it, from the connection's peer
// credentials) and its session, on either end: FALSE with ERROR_INVALID_HANDLE for a handle
// that is no pipe, ERROR_PIPE_NOT_CONNECTED when the serving process has ended since;
// the session call with ERROR_ACCESS_DENIED when another account holds the session it names.
BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId);
BOOL GetNamedPipeServerSessionId(HANDLE Pipe, PULONG ServerSessionId);

namespace kvn::platform {

// Whether a path names a pipe ("\\.\pipe\..."); for CreateFileW's device names.
bool is_pipe_path(LPCWSTR path);
// The process that serves the pipe named by `path` at this moment (a question Windows answers
// only through a connection), asked without taking an instance of the pipe: FALSE with 2
// when no server has the name, with 123 for a path that is no pipe path.
BOOL pipe_serving_process(LPCWSTR path, ULONG* process_id);
// The process and account serving the pipe named by `path`, whatever the account: the
// server is connected to and left at once, nothing is written to it. FALSE with 2 when no
// server has the name, with 123 for a path that is no pipe path.
BOOL pipe_server_of(LPCWSTR path, ULONG* process_id, uid_t* account);
// CreateFileW on a pipe path: the client end, or INVALID_HANDLE_VALUE with 2 when no server
// has the name and 231 when every instance is busy.
HANDLE open_pipe_client(LPCWSTR path);
// open_pipe_client and WaitNamedPipeW that also reach a server of `account`: for a server
// that talks to a pipe its client serves (a client of another account on an opened machine).
HANDLE open_pipe_client_of(LPCWSTR path, uid_t account);
BOOL wait_named_pipe_of(LPCWSTR path, DWORD timeout_ms, uid_t account);
// Takes the name of the pipe `path` from whichever process serves it, for this process's
// next CreateNamedPipeW of it: its lock and socket files go where this process may remove
// them (the owner's and root's, pipes/ being sticky). FALSE with 5 where it may not (said
// in a line naming the file's owner), with 123 for a path that is no pipe path. The
// process that served it keeps its instances, but no client reaches them any more.
BOOL take_pipe_name_over(LPCWSTR path);
// Whether the name of the server end `pipe` was taken over by another process since this
// process created it (take_pipe_name_over); false for any other handle.
bool pipe_name_taken_over(HANDLE pipe);
// The account of the client connected to the server end `pipe`, from the connection's
// credentials: FALSE with ERROR_INVALID_HANDLE for a handle that is no server end, with
// ERROR_PIPE_NOT_CONNECTED when no client is connected.
BOOL pipe_client_account(HANDLE pipe, uid_t* account);
// Why this thread's last CreateNamedPipeW asking for the first instance
// (FILE_FLAG_FIRST_PIPE_INSTANCE) failed with ERROR_ACCESS_DENIED: `name_held` where another
// process holds the name's lock (its server, or a process that holds the lock and serves
// nothing); `other` for any other reason (the lock file can't be made or opened, another
// account's socket file at the name can't be removed, the pipes folder can't be used, this
// process serves the name already); `none` where it did not.
enum class first_instance_refusal { none, name_held, other };
first_instance_refusal last_first_instance_refusal();
// While one is alive, this thread's first-instance creates refused because another process
// holds the name neither look for that process (a look at every process's open files) nor
// say it: the caller decides what to do first, and names it with say_pipe_name_holder.
class pipe_name_holder_unsaid {
 public:
  pipe_name_holder_unsaid();
  ~pipe_name_holder_unsaid();
  pipe_name_holder_unsaid(const pipe_name_holder_unsaid&) = delete;
  pipe_name_holder_unsaid& operator=(const pipe_name_holder_unsaid&) = delete;
};
// Says on the standard error which process holds the name of the pipe `path`, in the line a
// refused create says (once per pipe name in a process). FALSE (nothing said) when no
// process holds it now.
BOOL say_pipe_name_holder(LPCWSTR path);
// CreateNamedPipeW where this account may use the machine (it throws machine_refused otherwise).
HANDLE create_named_pipe(LPCWSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_size,
                         DWORD in_size, DWORD default_timeout_ms, LPSECURITY_ATTRIBUTES attributes);

}  // namespace kvn::platform
