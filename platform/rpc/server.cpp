// The server side: endpoints (lock file + socket file in the machine's rpc/ folder),
// dispatch to interfaces and manager vectors, server context handles with their rundown,
// asynchronous server calls and the caller's identity. The connections and their I/O
// thread are in server_connections.cpp, the pool that runs calls in server_call_pool.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "platform/base/detail/server_name_lock.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/rpc/accounts.h"
#include "platform/rpc/detail/server_internal.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/security/token.h"

namespace kvn::platform::rpc::detail {

const std::wstring& server_call_state::conn_endpoint() const { return conn->endpoint; }

namespace {

// --- interfaces and objects -----------------------------------------------------------
struct registration {
  const RPC_SERVER_INTERFACE* ifc;
  UUID type;
  void* epv;
  // Set (under the context registry's lock) once the registration was removed with its
  // context handles run down; calls still running read it when they issue a handle.
  std::shared_ptr<bool> run_down = std::make_shared<bool>(false);
};

struct interface_registry {
  std::shared_mutex mu;
  std::vector<registration> regs;
  std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t>, UUID> object_types;
};

interface_registry& interfaces() {
  static auto* r = new interface_registry;
  return *r;
}

auto object_key(const UUID& u) {
  std::uint64_t tail;
  std::memcpy(&tail, u.Data4, 8);
  return std::make_tuple(u.Data1, u.Data2, u.Data3, tail);
}

bool same_interface(const GUID& id, std::uint16_t major, const registration& r) {
  return r.ifc->InterfaceId.SyntaxGUID == id && r.ifc->InterfaceId.SyntaxVersion.MajorVersion == major;
}

// --- contexts -------------------------------------------------------------------------
struct context_registry {
  std::mutex mu;
  std::unordered_map<token, std::shared_ptr<context_record>, token_hash> records;
};

context_registry& contexts() {
  static auto* r = new context_registry;
  return *r;
}

void run_rundown(const std::shared_ptr<context_record>& record) {
  if (record->rundown != nullptr) record->rundown(record->user_value);
}

// Removes a record; runs its rundown now when asked and no call uses it, else when the
// last call using it ends. Runs the rundown once at most.
void retire(const std::shared_ptr<context_record>& record, bool with_rundown) {
  bool run = false;
  {
    std::lock_guard lock(contexts().mu);
    if (record->removed) return;
    record->removed = true;
    contexts().records.erase(record->value);
    record->rundown_pending = with_rundown;
    if (record->in_use == 0 && with_rundown) {
      record->rundown_pending = false;
      run = true;
    }
  }
  if (run) run_rundown(record);
}

void release_contexts(server_call_state& call) {
  for (auto& record : call.contexts_in_use) {
    bool run = false;
    {
      std::lock_guard lock(contexts().mu);
      --record->in_use;
      if (record->in_use == 0 && record->removed && record->rundown_pending) {
        record->rundown_pending = false;
        run = true;
      }
    }
    if (run) run_rundown(record);
  }
  call.contexts_in_use.clear();
}

}  // namespace

void run_down_connection(const std::shared_ptr<server_connection>& conn) {
  std::vector<std::shared_ptr<context_record>> owned;
  {
    std::lock_guard lock(contexts().mu);
    conn->contexts_dead = true;
    for (auto& [t, record] : contexts().records)
      if (record->connection_id == conn->id) owned.push_back(record);
  }
  for (auto& record : owned) retire(record, true);
}

namespace {

// --- endpoints ---------------------------------------------------------------------------

thread_local server_call_state* t_current_call = nullptr;
std::atomic<void (*)()> g_call_end_hook{nullptr};

// The rpc/ folder (a descriptor open for the process's life) that each listener's files
// are in: the process may have moved to another machine since (under server().mu).
std::unordered_map<const listener*, int>& listener_folders() {
  static auto* folders = new std::unordered_map<const listener*, int>;
  return *folders;
}

// Removes the endpoint files of every listener, in the folder each was made in: its
// lock_path and socket_path are names within that folder.
void remove_endpoint_files() {
  auto& s = server();
  std::lock_guard lock(s.mu);
  for (auto& l : s.listeners) {
    const auto folder = listener_folders().find(l.get());
    if (folder == listener_folders().end()) continue;
    ::unlinkat(folder->second, l->socket_path.c_str(), 0);
    ::unlinkat(folder->second, l->lock_path.c_str(), 0);
  }
}

// Where an endpoint's name files are, as the lines of the name's lock name them.
kvn::platform::detail::server_name_place name_place(int dirfd, const std::wstring& endpoint) {
  return {dirfd, "rpc", machine::current().root() + "/rpc", "the endpoint " + to_utf8(endpoint) + " is not served"};
}

}  // namespace

// --- server call pieces ------------------------------------------------------------------

bool server_call_state::get_context(arg_reader& reader, server_context& context, bool null_allowed) {
  token value{};
  if (!reader.get_raw(value.data(), value.size())) return false;
  context.value = nullptr;
  context.record.reset();
  std::memcpy(context.token, value.data(), value.size());
  if (value == token{}) {
    if (null_allowed) return true;
    reader.status_ = RPC_X_SS_IN_NULL_CONTEXT;
    return false;
  }
  std::lock_guard lock(contexts().mu);
  auto it = contexts().records.find(value);
  if (it == contexts().records.end() || it->second->connection_id != conn->id || it->second->removed ||
      !(it->second->interface_id == request.interface_id) || it->second->major != request.major) {
    reader.status_ = RPC_X_SS_CONTEXT_MISMATCH;
    return false;
  }
  auto& record = it->second;
  ++record->in_use;
  contexts_in_use.push_back(record);
  context.value = record->user_value;
  context.record = record;
  return true;
}

bool server_call_state::put_context(arg_writer& writer, server_context& context, context_rundown rundown) {
  token value{};
  if (context.value == nullptr) {
    if (context.record) retire(context.record, false);
    context.record.reset();
  } else if (context.record) {
    std::lock_guard lock(contexts().mu);
    context.record->user_value = context.value;
    value = context.record->value;
  } else {
    auto record = std::make_shared<context_record>();
    record->value = random_token();
    record->user_value = context.value;
    record->rundown = rundown;
    record->interface_id = request.interface_id;
    record->major = request.major;
    record->mgr_type = mgr_type;
    record->connection_id = conn->id;
    {
      std::lock_guard lock(contexts().mu);
      // Held by this call until it ends, so that an association that ended meanwhile
      // still runs the handle down once.
      record->in_use = 1;
      // Once the connection has ended or the interface was unregistered with its
      // handles run down, the handle is run down as this call ends, like the others.
      if (conn->contexts_dead || (interface_run_down && *interface_run_down)) {
        record->removed = true;
        record->rundown_pending = true;
      } else {
        contexts().records[record->value] = record;
      }
    }
    contexts_in_use.push_back(record);
    context.record = record;
    value = record->value;
  }
  std::memcpy(context.token, value.data(), value.size());
  return writer.put_raw(value.data(), value.size());
}

void run_call(const std::shared_ptr<server_call_state>& call) {
  const frame_header& h = call->request;
  call->in.reset(call->payload.data(), call->payload.size());
  call->binding = std::make_shared<server_binding>();
  call->binding->call = call;
  call->binding->object = h.object;
  RPC_SERVER_STUB stub = nullptr;
  {
    auto& r = interfaces();
    std::shared_lock lock(r.mu);
    bool interface_known = false;
    UUID type{};
    if (auto it = r.object_types.find(object_key(h.object)); it != r.object_types.end()) type = it->second;
    const registration* chosen = nullptr;
    for (const registration& reg : r.regs) {
      if (!same_interface(h.interface_id, h.major, reg) || reg.ifc->InterfaceId.SyntaxVersion.MinorVersion < h.minor)
        continue;
      interface_known = true;
      if (reg.type == type) chosen = &reg;
    }
    if (!interface_known) call->fault = RPC_S_UNKNOWN_IF;
    else if (chosen == nullptr) call->fault = RPC_S_UNKNOWN_MGR_TYPE;
    else {
      call->ifc = chosen->ifc;
      call->epv = chosen->epv;
      call->mgr_type = chosen->type;
      call->interface_run_down = chosen->run_down;
      const RPC_DISPATCH_TABLE* table = chosen->ifc->DispatchTable;
      if (table == nullptr || h.procnum >= table->DispatchTableCount || table->DispatchTable[h.procnum] == nullptr)
        call->fault = RPC_S_PROCNUM_OUT_OF_RANGE;
      else
        stub = table->DispatchTable[h.procnum];
    }
  }
  if (stub != nullptr) {
    register_handle(call->binding);
    t_current_call = call.get();
    server_call sc(*call);
    stub(sc);
    t_current_call = nullptr;
    if (call->impersonating) {
      RevertToSelf();
      call->impersonating = false;
    }
    if (auto hook = g_call_end_hook.load()) hook();
    if (call->fault == RPC_S_OK && !call->in.ok()) call->fault = call->in.status();
    if (call->async) return;  // answered by RpcAsyncCompleteCall
  } else {
    log_line("call from process " + std::to_string(call->conn->pid) + " refused with " +
             std::to_string(call->fault));
  }
  finish_server_call(call);
}

void finish_server_call(const std::shared_ptr<server_call_state>& call) {
  release_contexts(*call);
  if (call->binding) unregister_handle(call->binding.get(), handle_kind::server_binding);
  frame_header h{};
  h.magic = frame_magic;
  h.version = frame_version;
  h.call_id = call->request.call_id;
  const RPC_STATUS fault = call->fault != RPC_S_OK ? call->fault : call->out.status();
  std::string payload;
  if (fault != RPC_S_OK) {
    h.type = frame_fault;
    h.status = static_cast<std::uint32_t>(fault);
  } else {
    h.type = frame_reply;
    payload = std::move(call->out.bytes());
  }
  send_reply(*call->conn, h, std::move(payload));
}

RPC_STATUS complete_server_async(async_server_call* record, void* reply, bool abort, ULONG code) {
  std::unique_ptr<async_server_call> owned(record);
  auto call = std::move(owned->call);
  {
    std::lock_guard lock(call->async_mu);
    if (call->async_done) return RPC_S_INVALID_ASYNC_CALL;
    call->async_done = true;
  }
  if (abort) {
    if (call->marshal) call->marshal(nullptr, nullptr);
    call->fault = code == 0 ? RPC_S_CALL_FAILED : static_cast<RPC_STATUS>(code);
  } else if (call->marshal) {
    call->marshal(&call->out, reply);
  }
  call->marshal = nullptr;
  finish_server_call(call);
  return RPC_S_OK;
}

std::shared_ptr<server_call_state> server_call_of(RPC_BINDING_HANDLE binding) {
  if (binding == nullptr) return t_current_call ? t_current_call->shared_from_this() : nullptr;
  auto b = find_as<server_binding>(binding, handle_kind::server_binding);
  return b ? b->call.lock() : nullptr;
}

std::vector<std::wstring> own_endpoints() {
  auto& s = server();
  std::lock_guard lock(s.mu);
  std::vector<std::wstring> names;
  for (auto& l : s.listeners) names.push_back(l->name);
  return names;
}

}  // namespace kvn::platform::rpc::detail

namespace kvn::platform::rpc {

using namespace detail;

void set_call_end_hook_for_tests(void (*hook)()) { detail::g_call_end_hook.store(hook); }

arg_reader& server_call::in() { return state_.in; }
arg_writer& server_call::out() { return state_.out; }
void* server_call::manager_epv() const { return state_.epv; }
RPC_BINDING_HANDLE server_call::binding() const { return state_.binding.get(); }
unsigned server_call::procnum() const { return state_.request.procnum; }
void server_call::fail(RPC_STATUS status) {
  if (state_.fault == RPC_S_OK) state_.fault = status == RPC_S_OK ? RPC_S_CALL_FAILED : status;
}

PRPC_ASYNC_STATE server_call::begin_async(marshal_fn marshal) {
  auto* state = &state_.async_block;
  RpcAsyncInitializeHandle(state, sizeof(RPC_ASYNC_STATE));
  auto* record = new async_server_call;
  record->call = state_.shared_from_this();
  state->RuntimeInfo = record;
  state_.marshal = std::move(marshal);
  state_.async = true;
  return state;
}

RPC_STATUS endpoint_holder(const wchar_t* endpoint, DWORD* uid, std::string* account) {
  if (endpoint == nullptr || *endpoint == L'\0' || uid == nullptr || account == nullptr) return RPC_S_INVALID_ARG;
  if (!machine_usable()) return RPC_S_ACCESS_DENIED;
  bool known = false;
  uid_t holder = 0;
  // The listening server tells its credentials at connect; the connection is closed
  // again at once, with nothing written.
  RPC_STATUS status = RPC_S_OK;
  const int fd = connect_endpoint(endpoint, &status);
  if (fd >= 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      known = true;
      holder = cred.uid;
    }
    ::close(fd);
  }
  // No server listens (yet, or any longer): the process holding the name's lock, whoever
  // made its file.
  if (!known) {
    const int dirfd = rpc_folder_fd();
    const std::string lock = endpoint_hash(endpoint) + ".lock";
    const int fd = dirfd < 0 ? -1 : ::openat(dirfd, lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    lock_holder found;
    found.found = lock_holder::state::none;
    // Tried shared first, as a look may (a server's take waits past it): where that is had,
    // no server holds the name, and nothing more is looked at.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && server_lock_look(fd).held())
      found = find_lock_holder(fd, lock_request::flock, F_WRLCK);
    if (fd >= 0) ::close(fd);
    if (found.found == lock_holder::state::live) {
      known = true;
      holder = found.uid;
    } else if (found.found != lock_holder::state::none) {
      *uid = static_cast<DWORD>(-1);
      *account = describe(found);
      return RPC_S_OK;
    }
  }
  if (!known) return RPC_S_SERVER_UNAVAILABLE;
  *uid = static_cast<DWORD>(holder);
  *account = account_of(holder);
  return RPC_S_OK;
}

}  // namespace kvn::platform::rpc

using namespace kvn::platform;
using namespace kvn::platform::rpc;
using namespace kvn::platform::rpc::detail;

RPC_STATUS RpcAsyncAbortCall(PRPC_ASYNC_STATE state, ULONG exception_code) {
  if (state == nullptr || state->RuntimeInfo == nullptr) return RPC_S_INVALID_ASYNC_HANDLE;
  auto* base = static_cast<async_call_base*>(state->RuntimeInfo);
  if (base->magic != async_server_magic) return RPC_S_INVALID_ASYNC_CALL;
  state->RuntimeInfo = nullptr;
  return complete_server_async(static_cast<async_server_call*>(base), nullptr, true, exception_code);
}

RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protseq, unsigned int, RPC_WSTR endpoint, void* security_descriptor) {
  if (protseq == nullptr || std::wstring_view(protseq) != L"ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  if (endpoint == nullptr || *endpoint == L'\0') return RPC_S_INVALID_ENDPOINT_FORMAT;
  if (security_descriptor != nullptr) {
    const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(security_descriptor);
    // A real DACL can't be applied to the uid check: refused rather than ignored.
    if ((sd->Control & SE_DACL_PRESENT) && sd->Dacl != nullptr) return RPC_S_NOT_SUPPORTED;
  }
  const std::wstring name = endpoint;
  auto& s = server();
  std::lock_guard lock(s.mu);
  for (auto& l : s.listeners)
    if (l->name == name) return RPC_S_DUPLICATE_ENDPOINT;
  if (!ensure_io_thread()) return RPC_S_OUT_OF_RESOURCES;
  auto l = std::make_unique<listener>();
  l->name = name;
  // Everything in the rpc/ folder is reached through its descriptor: a folder that is
  // not one (a link put at rpc/) is not used.
  const int dirfd = rpc_folder_fd();
  if (dirfd < 0) return RPC_S_ACCESS_DENIED;
  const std::string base = endpoint_hash(name);
  l->lock_path = base + ".lock";
  l->socket_path = base + ".sock";
  const auto place = name_place(dirfd, name);
  // The lock file records the endpoint's name (written by the server that made it, and
  // only then): a link of another endpoint's lock file at this name is not this name's.
  const std::string utf8 = to_utf8(name);
  // A busy name answers RPC_S_DUPLICATE_ENDPOINT, with no line: its holder is not looked
  // for (endpoint_holder tells who holds it where asked).
  const auto taken = kvn::platform::detail::take_server_name_lock(place, l->lock_path, utf8, false);
  l->lock_fd = taken.fd;
  if (l->lock_fd < 0) return taken.busy ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_ACCESS_DENIED;
  // 0644 on every machine: the lock is an flock, which needs no write, and a file another
  // account may write it may link elsewhere. Root's is given to the machine folder's owner,
  // whether this run made it or an earlier one of root's left it, as the socket file is.
  const machine& used = machine::current();
  used.give_to_owner(l->lock_fd);
  // A server runs on: its watch of the machine folder's mode wakes at a change at once.
  watch_machine_folder_mode();
  auto give_up = [&](RPC_STATUS st) {
    if (l->fd >= 0) ::close(l->fd);
    ::close(l->lock_fd);
    return st;
  };
  l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l->fd < 0) return give_up(RPC_S_OUT_OF_RESOURCES);
  // Only the lock's holder puts its socket at the name, in one step: whatever is there (a
  // socket file left by an ended holder, anything another account put there) is replaced,
  // or named. The socket file's mode decides who reaches the socket; the accept check
  // decides who is served.
  if (const int error = kvn::platform::detail::put_server_socket(place, l->socket_path, l->fd, SOMAXCONN); error != 0)
    return give_up(error == ENOMEM || error == ENOBUFS || error == EMFILE || error == ENFILE ? RPC_S_OUT_OF_RESOURCES
                                                                                              : RPC_S_ACCESS_DENIED);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(l.get()) | 1;
  s.listeners.push_back(std::move(l));
  if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.listeners.back()->fd, &ev) != 0) {
    auto failed = std::move(s.listeners.back());
    s.listeners.pop_back();
    ::unlinkat(dirfd, failed->socket_path.c_str(), 0);
    ::close(failed->fd);
    ::close(failed->lock_fd);
    return RPC_S_OUT_OF_RESOURCES;
  }
  listener_folders()[s.listeners.back().get()] = dirfd;
  static const bool cleanup_registered = [] {
    std::atexit(remove_endpoint_files);
    return true;
  }();
  (void)cleanup_registered;
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, RPC_MGR_EPV* mgr_epv, unsigned int,
                                unsigned int, unsigned int, RPC_IF_CALLBACK_FN if_callback) {
  if (if_spec == nullptr) return RPC_S_INVALID_ARG;
  if (if_callback != nullptr) return RPC_S_NOT_SUPPORTED;
  const auto* ifc = static_cast<const RPC_SERVER_INTERFACE*>(if_spec);
  void* epv = mgr_epv != nullptr ? mgr_epv : ifc->DefaultManagerEpv;
  const UUID type = mgr_type_uuid ? *mgr_type_uuid : UUID{};
  auto& r = interfaces();
  std::unique_lock lock(r.mu);
  for (auto& reg : r.regs) {
    if (!same_interface(ifc->InterfaceId.SyntaxGUID, ifc->InterfaceId.SyntaxVersion.MajorVersion, reg) ||
        !(reg.type == type))
      continue;
    if (reg.epv != epv) return RPC_S_TYPE_ALREADY_REGISTERED;
    reg.ifc = ifc;
    return RPC_S_OK;
  }
  r.regs.push_back({ifc, type, epv});
  return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, RPC_MGR_EPV* mgr_epv) {
  return RpcServerRegisterIf2(if_spec, mgr_type_uuid, mgr_epv, RPC_IF_AUTOLISTEN, RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                              0xFFFFFFFF, nullptr);
}

RPC_STATUS RpcServerUnregisterIfEx(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, int rundown_context_handles) {
  const auto* ifc = static_cast<const RPC_SERVER_INTERFACE*>(if_spec);
  std::vector<registration> removed;
  {
    auto& r = interfaces();
    std::unique_lock lock(r.mu);
    for (auto it = r.regs.begin(); it != r.regs.end();) {
      const bool match =
          (ifc == nullptr ||
           same_interface(ifc->InterfaceId.SyntaxGUID, ifc->InterfaceId.SyntaxVersion.MajorVersion, *it)) &&
          (mgr_type_uuid == nullptr || it->type == *mgr_type_uuid);
      if (match) {
        removed.push_back(*it);
        it = r.regs.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return mgr_type_uuid != nullptr ? RPC_S_UNKNOWN_MGR_TYPE : RPC_S_UNKNOWN_IF;
  if (rundown_context_handles) {
    std::vector<std::shared_ptr<context_record>> issued;
    {
      std::lock_guard lock(contexts().mu);
      for (const auto& reg : removed) *reg.run_down = true;
      for (auto& [t, record] : contexts().records)
        for (const auto& reg : removed)
          if (reg.ifc->InterfaceId.SyntaxGUID == record->interface_id &&
              reg.ifc->InterfaceId.SyntaxVersion.MajorVersion == record->major && reg.type == record->mgr_type) {
            issued.push_back(record);
            break;
          }
    }
    for (auto& record : issued) retire(record, true);
  }
  return RPC_S_OK;
}

RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, unsigned int) {
  return RpcServerUnregisterIfEx(if_spec, mgr_type_uuid, 0);
}

RPC_STATUS RpcObjectSetType(UUID* object_uuid, UUID* type_uuid) {
  if (object_uuid == nullptr || *object_uuid == UUID{}) return RPC_S_INVALID_ARG;
  auto& r = interfaces();
  std::unique_lock lock(r.mu);
  if (type_uuid == nullptr || *type_uuid == UUID{}) {
    if (r.object_types.erase(object_key(*object_uuid)) == 0) return RPC_S_OBJECT_NOT_FOUND;
    return RPC_S_OK;
  }
  if (r.object_types.count(object_key(*object_uuid)) != 0) return RPC_S_ALREADY_REGISTERED;
  r.object_types[object_key(*object_uuid)] = *type_uuid;
  return RPC_S_OK;
}

RPC_STATUS RpcIfInqId(RPC_IF_HANDLE if_spec, RPC_IF_ID* if_id) {
  if (if_spec == nullptr || if_id == nullptr) return RPC_S_INVALID_ARG;
  const auto& id = static_cast<const RPC_SERVER_INTERFACE*>(if_spec)->InterfaceId;
  if_id->Uuid = id.SyntaxGUID;
  if_id->VersMajor = id.SyntaxVersion.MajorVersion;
  if_id->VersMinor = id.SyntaxVersion.MinorVersion;
  return RPC_S_OK;
}

RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, ULONG* pid) {
  if (pid == nullptr) return RPC_S_INVALID_ARG;
  auto call = server_call_of(binding);
  if (!call) {
    if (binding != nullptr && find_handle(binding, handle_kind::client_binding)) return RPC_S_WRONG_KIND_OF_BINDING;
    return RPC_S_NO_CALL_ACTIVE;
  }
  // The pid is from the time of connecting: reported only while the pidfd taken then
  // says that process still runs, so a pid reused by another process is never given.
  // Without a pidfd (a kernel or sandbox that refuses them) only a pid that no longer
  // exists at all is refused.
  const int pidfd = call->conn->pidfd;
  if (pidfd < 0) {
    if (::kill(call->conn->pid, 0) != 0 && errno == ESRCH) return RPC_S_CALL_FAILED;
  } else {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return RPC_S_CALL_FAILED;  // ended (readable), or the pidfd fails
  }
  *pid = static_cast<ULONG>(call->conn->pid);
  return RPC_S_OK;
}

RPC_STATUS kvn::platform::rpc::call_client_identity(RPC_BINDING_HANDLE binding, kvn::platform::file_identity* identity) {
  if (identity == nullptr) return RPC_S_INVALID_ARG;
  auto call = server_call_of(binding);
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  identity->uid = call->conn->uid;
  identity->gid = call->conn->gid;
  identity->groups = call->conn->groups;
  return RPC_S_OK;
}

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) {
  auto call = server_call_of(binding);
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  HANDLE token = create_token_for_uid(call->conn->uid);
  if (token == nullptr) return static_cast<RPC_STATUS>(GetLastError());
  const BOOL ok = SetThreadToken(nullptr, token);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!ok) return static_cast<RPC_STATUS>(error);
  if (t_current_call == call.get()) call->impersonating = true;
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelfEx(RPC_BINDING_HANDLE binding) {
  auto call = server_call_of(binding);
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  RevertToSelf();
  if (t_current_call == call.get()) call->impersonating = false;
  return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelf() { return RpcRevertToSelfEx(nullptr); }

RPC_STATUS RpcServerTestCancel(RPC_BINDING_HANDLE binding) {
  auto call = server_call_of(binding);
  if (!call) return RPC_S_NO_CALL_ACTIVE;
  return call->cancelled ? RPC_S_OK : RPC_S_CALL_IN_PROGRESS;
}
