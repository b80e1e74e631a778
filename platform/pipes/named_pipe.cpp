#include "platform/pipes/named_pipe.h"

#include <string_view>

#include "platform/files/device_namespace.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/pipes/pipe_endpoint.h"
#include "platform/pipes/session.h"

namespace {

constexpr DWORD kOverlappedFlag = 0x40000000;
constexpr DWORD kWriteThroughFlag = 0x80000000;

// Runs `call`, a pipe call that uses the machine: where this account may not use it
// (machine_refused), the call answers `refused` with ERROR_ACCESS_DENIED instead.
template <typename Result, typename Call>
Result unless_refused(Result refused, Call&& call) {
  try {
    return call();
  } catch (const kvn::platform::machine_unusable& unusable) {
    return kvn::platform::fail_with(kvn::platform::answer_unusable(unusable), refused);
  }
}

}  // namespace

HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD nOut,
                        DWORD nIn, DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES attributes) {
  return unless_refused(INVALID_HANDLE_VALUE, [&] {
    return kvn::platform::create_named_pipe(lpName, dwOpenMode, dwPipeMode, nMaxInstances, nOut, nIn, nDefaultTimeOut,
                                            attributes);
  });
}

namespace kvn::platform {

HANDLE create_named_pipe(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances, DWORD, DWORD,
                         DWORD nDefaultTimeOut, LPSECURITY_ATTRIBUTES attributes) {
  forget_first_instance_refusal();
  if (lpName == nullptr) return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (!pipe_name::is_pipe_path(lpName)) return fail_with(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  auto name = pipe_name::parse(lpName);
  if (!name) return fail_with(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  const DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
  const DWORD known_open = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | kWriteThroughFlag | kOverlappedFlag;
  if (access == 0 || (dwOpenMode & ~known_open) != 0 || nMaxInstances == 0 ||
      nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
      (dwPipeMode & ~(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS)) != 0)
    return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if ((dwOpenMode & kOverlappedFlag) != 0 || (dwPipeMode & (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT)))
    return fail_with(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  pipe_creation creation;
  // PIPE_UNLIMITED_INSTANCES: as many as the process makes.
  creation.max_instances = nMaxInstances == PIPE_UNLIMITED_INSTANCES ? 0xFFFFFFFF : nMaxInstances;
  creation.default_timeout_ms = nDefaultTimeOut;
  creation.first_instance = (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
  DWORD error = ERROR_SUCCESS;
  auto instance = create_pipe_instance(*name, creation, &error);
  if (!instance) return fail_with(error, INVALID_HANDLE_VALUE);
  return inheritable_as_asked(handle_table::instance().insert(std::move(instance)), attributes);
}

}  // namespace kvn::platform

BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  using namespace kvn::platform;
  if (lpOverlapped != nullptr) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  auto instance = handle_table::instance().get_as<pipe_server_instance>(hNamedPipe);
  if (!instance) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  const io_call_through through(hNamedPipe);
  DWORD result = instance->wait_for_client();
  if (result != ERROR_SUCCESS) return fail_with(result, FALSE);
  return TRUE;
}

BOOL DisconnectNamedPipe(HANDLE hNamedPipe) {
  using namespace kvn::platform;
  auto instance = handle_table::instance().get_as<pipe_server_instance>(hNamedPipe);
  if (!instance) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  instance->disconnect();
  return TRUE;
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  using namespace kvn::platform;
  auto end = handle_table::instance().get_as<pipe_end>(hNamedPipe);
  if (!end) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  DWORD copied = 0, available = 0;
  const DWORD result = end->peek(lpBuffer, nBufferSize, &copied, &available);
  if (result != ERROR_SUCCESS) return fail_with(result, FALSE);
  if (lpBytesRead != nullptr) *lpBytesRead = copied;
  if (lpTotalBytesAvail != nullptr) *lpTotalBytesAvail = available;
  if (lpBytesLeftThisMessage != nullptr) *lpBytesLeftThisMessage = 0;
  return TRUE;
}

BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
  return kvn::platform::wait_named_pipe_of(lpNamedPipeName, nTimeOut, kvn::platform::kNoOtherAccount);
}

BOOL GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
  using namespace kvn::platform;
  auto end = handle_table::instance().get_as<pipe_end>(Pipe);
  if (!end) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (ClientProcessId == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  pid_t pid = end->client_process();
  if (pid <= 0) return fail_with(ERROR_PIPE_NOT_CONNECTED, FALSE);
  *ClientProcessId = static_cast<ULONG>(pid);
  return TRUE;
}

BOOL GetNamedPipeClientSessionId(HANDLE Pipe, PULONG ClientSessionId) {
  using namespace kvn::platform;
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(Pipe, &pid)) return FALSE;
  if (ClientSessionId == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const process_session found = session_state_of_process(static_cast<pid_t>(pid));
  // A process whose session another account holds is in none (nor is any for a refused caller).
  if (found.state == process_session::kind::machine_refused && found.machine_error != 0)
    return fail_with(found.machine_error, FALSE);
  if (found.state == process_session::kind::held_by_another || found.state == process_session::kind::machine_refused)
    return fail_with(ERROR_ACCESS_DENIED, FALSE);
  auto session = found.state == process_session::kind::in_session ? std::optional<DWORD>(found.session) : std::nullopt;
  // A client that has exited since it connected has no session any more.
  if (!session) return fail_with(ERROR_PIPE_NOT_CONNECTED, FALSE);
  *ClientSessionId = *session;
  return TRUE;
}

BOOL GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId) {
  using namespace kvn::platform;
  auto end = handle_table::instance().get_as<pipe_end>(Pipe);
  if (!end) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (ServerProcessId == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  pid_t pid = end->server_process();
  if (pid <= 0) return fail_with(ERROR_PIPE_NOT_CONNECTED, FALSE);
  *ServerProcessId = static_cast<ULONG>(pid);
  return TRUE;
}

BOOL GetNamedPipeServerSessionId(HANDLE Pipe, PULONG ServerSessionId) {
  using namespace kvn::platform;
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(Pipe, &pid)) return FALSE;
  if (ServerSessionId == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const process_session found = session_state_of_process(static_cast<pid_t>(pid));
  // A process whose session another account holds is in none (nor is any for a refused caller).
  if (found.state == process_session::kind::machine_refused && found.machine_error != 0)
    return fail_with(found.machine_error, FALSE);
  if (found.state == process_session::kind::held_by_another || found.state == process_session::kind::machine_refused)
    return fail_with(ERROR_ACCESS_DENIED, FALSE);
  auto session = found.state == process_session::kind::in_session ? std::optional<DWORD>(found.session) : std::nullopt;
  if (!session) return fail_with(ERROR_PIPE_NOT_CONNECTED, FALSE);
  *ServerSessionId = *session;
  return TRUE;
}

namespace kvn::platform {
namespace {

// CreateFileW hands "\\.\pipe\" paths to the pipe opener from the start of any process
// that links the pipe functions.
[[maybe_unused]] const bool registered = [] {
  register_device_namespace(L"\\\\.\\pipe\\", [](std::wstring_view name, const device_open_request&) {
    return open_pipe_client((L"\\\\.\\pipe\\" + std::wstring(name)).c_str());
  });
  return true;
}();

}  // namespace

bool is_pipe_path(LPCWSTR path) { return path != nullptr && pipe_name::is_pipe_path(path); }

BOOL pipe_serving_process(LPCWSTR path, ULONG* process_id) {
  if (!pipe_name::is_pipe_path(path ? path : L"")) return fail_with(ERROR_INVALID_NAME, FALSE);
  if (process_id == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  return unless_refused(FALSE, [&]() -> BOOL {
    const pid_t pid = serving_process(*pipe_name::parse(path));
    if (pid <= 0) return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
    *process_id = static_cast<ULONG>(pid);
    return TRUE;
  });
}

BOOL pipe_server_of(LPCWSTR path, ULONG* process_id, uid_t* account) {
  if (!pipe_name::is_pipe_path(path ? path : L"")) return fail_with(ERROR_INVALID_NAME, FALSE);
  if (process_id == nullptr || account == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  return unless_refused(FALSE, [&]() -> BOOL {
    const auto cred = serving_credentials(*pipe_name::parse(path));
    if (!cred) return fail_with(ERROR_FILE_NOT_FOUND, FALSE);
    *process_id = static_cast<ULONG>(cred->pid);
    *account = cred->uid;
    return TRUE;
  });
}

HANDLE open_pipe_client(LPCWSTR path) { return open_pipe_client_of(path, kNoOtherAccount); }

HANDLE open_pipe_client_of(LPCWSTR path, uid_t account) {
  if (path == nullptr || !pipe_name::is_pipe_path(path)) return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  return unless_refused(INVALID_HANDLE_VALUE, [&] {
    DWORD error = ERROR_SUCCESS;
    auto end = connect_to_pipe(*pipe_name::parse(path), &error, account);
    if (!end) return fail_with(error, INVALID_HANDLE_VALUE);
    return handle_table::instance().insert(std::move(end));
  });
}

BOOL wait_named_pipe_of(LPCWSTR path, DWORD timeout_ms, uid_t account) {
  if (path == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (!pipe_name::is_pipe_path(path)) return fail_with(ERROR_BAD_PATHNAME, FALSE);
  return unless_refused(FALSE, [&]() -> BOOL {
    const DWORD result = wait_for_pipe(*pipe_name::parse(path), timeout_ms == NMPWAIT_NOWAIT ? 1 : timeout_ms, account);
    if (result != ERROR_SUCCESS) return fail_with(result, FALSE);
    return TRUE;
  });
}

first_instance_refusal last_first_instance_refusal() {
  switch (first_instance_refusal_here()) {
    case 1: return first_instance_refusal::name_held;
    case 2: return first_instance_refusal::other;
    default: return first_instance_refusal::none;
  }
}

pipe_name_holder_unsaid::pipe_name_holder_unsaid() { leave_name_holders_unsaid(true); }
pipe_name_holder_unsaid::~pipe_name_holder_unsaid() { leave_name_holders_unsaid(false); }

BOOL say_pipe_name_holder(LPCWSTR path) {
  if (!pipe_name::is_pipe_path(path ? path : L"")) return fail_with(ERROR_INVALID_NAME, FALSE);
  return unless_refused(FALSE, [&]() -> BOOL { return say_name_holder(*pipe_name::parse(path)) ? TRUE : FALSE; });
}

BOOL take_pipe_name_over(LPCWSTR path) {
  if (!pipe_name::is_pipe_path(path ? path : L"")) return fail_with(ERROR_INVALID_NAME, FALSE);
  return unless_refused(FALSE, [&]() -> BOOL {
    const DWORD result = take_name_over(*pipe_name::parse(path));
    if (result != ERROR_SUCCESS) return fail_with(result, FALSE);
    return TRUE;
  });
}

bool pipe_name_taken_over(HANDLE pipe) {
  auto instance = handle_table::instance().get_as<pipe_server_instance>(pipe);
  return instance != nullptr && instance->name_taken_over();
}

BOOL pipe_client_account(HANDLE pipe, uid_t* account) {
  auto instance = handle_table::instance().get_as<pipe_server_instance>(pipe);
  if (!instance) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (account == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  const auto client = instance->client_account();
  if (!client) return fail_with(ERROR_PIPE_NOT_CONNECTED, FALSE);
  *account = *client;
  return TRUE;
}

}  // namespace kvn::platform
