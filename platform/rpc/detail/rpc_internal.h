// Internals of the RPC runtime shared by its files: the frame header, the handle
// objects behind binding and context handles, the call states, endpoint files and the
// log.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/rpc/detail/call_bounds.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"

namespace kvn::platform::rpc::detail {

constexpr std::uint32_t frame_magic = 0x4350524B;  // "KRPC"
constexpr std::uint8_t frame_version = 1;

enum frame_type : std::uint8_t {
  frame_request = 1,
  frame_reply = 2,
  frame_fault = 3,
  frame_cancel = 4,
};

struct frame_header {
  std::uint32_t magic;
  std::uint8_t version;
  std::uint8_t type;
  std::uint16_t flags;
  std::uint32_t call_id;
  std::uint32_t payload_length;
  GUID interface_id;
  std::uint16_t major;
  std::uint16_t minor;
  std::uint32_t procnum;
  GUID object;
  std::uint32_t status;
  std::uint32_t reserved;
};
static_assert(sizeof(frame_header) == 64, "the frame header is 64 bytes on the wire");

using token = std::array<std::uint8_t, 16>;
struct token_hash {
  std::size_t operator()(const token& t) const noexcept {
    std::size_t h;
    static_assert(sizeof h <= sizeof(token));
    __builtin_memcpy(&h, t.data(), sizeof h);
    return h;
  }
};

void log_line(const std::string& line);
// Large frame buffers are reused rather than freed and allocated again for each call
// (freeing them one after another made the heap shrink and grow by system calls on
// every call). take_buffer gives an empty string, perhaps with capacity; give_buffer
// keeps a few of moderate size.
std::string take_buffer();
void give_buffer(std::string&& buffer);
std::uint32_t frame_limit_ms();
std::uint32_t send_limit_ms();
token random_token();

// --- Endpoint files --------------------------------------------------------------
// "<32 hex digits>" for an endpoint name.
std::string endpoint_hash(std::wstring_view name);
// Whether this process's account may use the machine (machine.h machine_refused):
// where it may not, every call that needs the machine answers RPC_S_ACCESS_DENIED and
// the refusal's one line is logged once.
bool machine_usable();
// The machine's rpc/ folder (empty where the machine may not be used).
const std::string& rpc_folder();
// A descriptor (O_PATH) of the machine's rpc/ folder, open for the process's life; -1
// when the folder can't be opened or is not a folder (a link put at rpc/ is not
// followed), -1 with errno EACCES where the machine may not be used. Everything in the
// folder is reached through it.
int rpc_folder_fd();
// Fills a sockaddr_un for the endpoint's socket file, through
// /proc/self/fd/<dirfd>/<name> (dirfd stays open for the process's life); false when
// the folder has no descriptor.
bool endpoint_address(std::wstring_view name, void* sockaddr_un_out, unsigned* length);
// The endpoint's socket file as it stands in the rpc/ folder, opened without following
// a link (O_PATH): a descriptor to close, or -1 (errno set; ENOTSOCK when something
// else is at its name) when no socket file is at its name.
// `status` (may be null) receives the file's status.
int open_socket_file(std::wstring_view name, struct stat* status);
// "/proc/self/fd/<fd>": a path that names the very file a descriptor holds.
std::string descriptor_path(int fd);
// Connects to an endpoint's socket file (non-blocking socket); -1 with *status set when
// it can't.
int connect_endpoint(std::wstring_view name, RPC_STATUS* status);

// --- String bindings ------------------------------------------------------------------
RPC_STATUS parse_string_binding(const wchar_t* text, UUID* object, std::wstring* address, std::wstring* endpoint,
                                std::wstring* options);
// "[uuid@]ncalrpc:[endpoint]" (the object UUID left out when nil).
std::wstring compose_string_binding(const UUID& object, const std::wstring& endpoint);
// A copy freed with RpcStringFreeW (null when out of memory).
RPC_WSTR copy_string(const std::wstring& text);

// --- Socket I/O ------------------------------------------------------------------
using clock = std::chrono::steady_clock;
// Writes all of header + payload before the deadline (non-blocking socket, poll). False
// when the deadline passes or the peer went away.
bool send_frame(int fd, const frame_header& header, const void* payload, std::size_t size,
                clock::time_point deadline);

// --- Handles -----------------------------------------------------------------------
enum class handle_kind : std::uint32_t { client_binding = 0x42434B52, server_binding = 0x42534B52, context = 0x43434B52 };

struct handle_base {
  handle_kind kind;
  explicit handle_base(handle_kind k) : kind(k) {}
  virtual ~handle_base() = default;
};

// Live handles, so that a bad pointer gives an error rather than a crash. The value a
// caller holds is the raw pointer; the registry owns the object.
void register_handle(std::shared_ptr<handle_base> handle);
// Removes the handle; returns it (null when it was not live).
std::shared_ptr<handle_base> unregister_handle(void* handle, handle_kind kind);
// The live handle of that kind, or null.
std::shared_ptr<handle_base> find_handle(void* handle, handle_kind kind);
template <typename T>
std::shared_ptr<T> find_as(void* handle, handle_kind kind) {
  return std::static_pointer_cast<T>(find_handle(handle, kind));
}

// --- Client side -------------------------------------------------------------------
struct client_connection;

struct pending_call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RPC_STATUS status = RPC_S_OK;
  std::string reply;
  bool sent = false;
  bool counted_async = false;  // guarded by the connection's mu
  std::weak_ptr<client_connection> counted_on;  // set under mu while the call is not done
  // Asynchronous calls: called (outside the connection's locks, on the completing thread)
  // once the call completed; it hands a notification routine to a thread of the pool.
  std::function<void()> on_done;
};

// The most bytes of requests a connection queues, held back for the server's bounds or
// behind a peer that does not read (one frame is always taken when none waits); an
// asynchronous call started beyond it fails at once with RPC_S_SERVER_TOO_BUSY.
constexpr std::size_t max_queued_request_bytes = 32u << 20;

// The calls of this process in progress at one server process, over all its connections
// to it (call_bounds.h): beyond the process's bound requests are held back on their
// connections until the count falls below the margin.
struct server_process_calls {
  std::mutex mu;  // after a connection's mu when both are taken
  std::size_t calls = 0;
  bool held = false;  // the bound was reached and the count is not yet below the margin
  // Connections with requests held back for the bound (each once: its waiting_on_process).
  std::vector<std::weak_ptr<client_connection>> waiting;
};
// The shared count of a server process (by pid).
std::shared_ptr<server_process_calls> server_process_calls_of(pid_t pid);

struct client_connection : std::enable_shared_from_this<client_connection> {
  // A frame waiting to be written: a request (with its call) or a cancel.
  struct queued_frame {
    frame_header header{};
    std::string payload;
    std::size_t done = 0;  // bytes of header and payload written
    std::shared_ptr<pending_call> call;
    // A byte of it has gone: it is written in full. Until then its call may take it back
    // (withdraw voids it); the writer writes a frame of which nothing went under mu, so
    // that a frame is never voided while it is being written, nor written once voided.
    bool started = false;
    bool voided = false;        // its call ended before a byte was written: skipped, never sent
    bool cancel_after = false;  // held back and cancelled: a cancel follows it once it is written
    bool write_point_passed = false;  // the writer's stop before its first byte (the test hook) was made
  };
  // A registered call: counted from when its request may be written (the first byte is
  // written then or right after) until its reply or fault is read, also once the caller
  // gave up on it (`call` null then: the late reply ends it, or the connection's close).
  struct call_entry {
    std::shared_ptr<pending_call> call;
    bool counted = false;
  };

  int fd = -1;
  pid_t server_pid = 0;
  uid_t server_uid = 0;
  int server_pidfd = -1;
  std::shared_ptr<server_process_calls> process;
  std::mutex mu;  // pending, broken, next_id, the queues, the counts and the roles
  std::unordered_map<std::uint32_t, call_entry> pending;
  bool broken = false;
  std::uint32_t next_id = 1;
  // The writer role: one thread at a time writes the queue. A caller that finds the queue
  // empty writes its frame at once; when the socket is full a thread of the connection
  // takes the role until the queue is empty. Only the role's holder removes frames, so a
  // frame stays in place while it is written.
  std::deque<queued_frame> out;
  std::size_t out_bytes = 0;  // of frames not voided
  bool writing = false;
  // The call whose request the role's holder is writing (0: none): whether that request
  // went out is known to the writer alone once its write has returned, so fail_all
  // leaves the call to it (nothing written: taken back when the caller's own write
  // found the connection closed, else 1727; part: 1727; all: 1726 or the reply).
  std::uint32_t writer_call = 0;
  // Requests held back for the server's bounds, in order (never started; removed under
  // mu by any thread). They wait without limit, as replies do.
  std::deque<queued_frame> held;
  std::size_t held_bytes = 0;
  std::size_t counted_calls = 0;
  bool held_for_connection = false;  // the connection's bound was reached, not yet left behind
  bool waiting_on_process = false;   // on process->waiting (guarded by process->mu)
  // The reader role: one thread at a time reads frames and hands replies to their calls.
  // A synchronous caller takes it while it waits (so its reply needs no hand-over); a
  // thread of the connection takes it while asynchronous calls may come and while calls
  // given up on are still counted (their late replies end their counts). The holder runs
  // no caller's code: notification routines run on threads of the pool.
  bool reading = false;
  std::condition_variable role_cv;  // the role was released, or the connection broke
  std::size_t async_pending = 0;
  bool async_reader = false;
  // What was received and not yet taken apart (the reader role's holder only).
  std::string in;
  std::size_t in_begin = 0, in_end = 0;
  // The frame being read (the reader role's holder only): a holder reading for a call of
  // its own stops at that call's limit even in the middle of a frame, and the next
  // holder goes on from here. Its header once whole (`frame_payload` holds what arrived
  // of its payload), and when it last made progress: the connection closes when a
  // started frame makes none for the frame limit, whoever holds the role.
  bool frame_started = false;
  bool frame_has_header = false;
  frame_header frame_head{};
  std::string frame_payload;
  clock::time_point frame_progress{};

  ~client_connection();
  void shutdown();
  void fail_all();
  // Registers a call (null for a cancel) and queues its frame (taking `payload`), writing
  // at once what the socket takes when no other thread writes; a request beyond the
  // server's bounds is held back. `bounded`: refused with RPC_S_SERVER_TOO_BUSY beyond
  // max_queued_request_bytes. RPC_S_CALL_FAILED_DNE when the connection is (or turns out)
  // broken before any of the frame was written; the call is then neither registered nor
  // completed and `payload` is left to the caller. Otherwise `payload` is taken: the
  // call may complete (and its caller's state go) before this returns.
  RPC_STATUS send(frame_header header, std::string& payload, const std::shared_ptr<pending_call>& call,
                  bool bounded, std::uint32_t* id);
  // The caller gave up on call `id`: its request is taken back when none of it was
  // written (never sent then). True when the request was written (or is being written),
  // so that a cancel is worth sending.
  bool withdraw(std::uint32_t id);
  // With the writer role: writes until the queue is empty, the socket is full
  // (`wait`: false) or the queue made no progress for the send limit (`wait`: true).
  void write_queue(bool wait);
  // Moves held-back requests the bounds let through to the queue and writes them.
  void release_held();
  // With the reader role: waits for a frame until `deadline` and dispatches it once whole.
  // `for_call`: the deadline is the limit of the holder's own call, at which it stops
  // even in the middle of a frame (the frame is left to the next holder); otherwise a
  // started frame is read on for as long as it makes progress within the frame limit.
  // False when the connection broke (all its calls have failed then).
  bool read_one_frame(clock::time_point deadline, bool for_call);
  // Waits (taking the role when free) until `done` says so or the deadline passes.
  // False at the deadline.
  bool wait_for(const std::function<bool()>& done, clock::time_point deadline);
  // Starts the connection's reader thread unless one runs (or the connection broke).
  void start_reader();
  // The reader thread: reads while asynchronous calls are pending, for a linger after
  // the last, and on while calls are counted.
  void async_reader_loop();
  bool server_alive() const;

 private:
  // Receives up to `size` bytes (at least one) before `deadline`; 0 at the deadline, -1 on
  // end of stream or error. Waits for input only after a receive that did not fill its
  // room.
  ssize_t receive(void* out, std::size_t size, clock::time_point deadline);
  // Under mu: counts request `entry` when the bounds let it be written now; otherwise it
  // is to be held back (and the connection waits on its process's count when that is
  // what holds it).
  bool admit(call_entry& entry);
  // Under mu: ends the count of one call; connections to release are added to `release`.
  void uncount(std::vector<std::shared_ptr<client_connection>>& release);
  bool maybe_more_ = false;
};

// One association: a connection shared by a binding's calls and its context handles.
struct association {
  std::shared_ptr<client_connection> conn;
  ~association();
};

// Connects (no thread is started: a synchronous caller reads its own reply) to a
// server it trusts (rpc.h binding_require_own_server; `own_server_only` for a binding
// so narrowed); null with *status otherwise (RPC_S_SERVER_UNAVAILABLE for a server of
// another account, logged, nothing written to it).
std::shared_ptr<association> make_association(const std::wstring& endpoint, bool own_server_only,
                                              RPC_STATUS* status);

struct client_binding final : handle_base {
  client_binding() : handle_base(handle_kind::client_binding) {}
  std::mutex mu;
  UUID object{};
  std::wstring network_address;
  std::wstring endpoint;
  std::wstring options;
  std::uint32_t call_limit_ms = default_call_limit_ms;
  // Reaches only a server of this process's own account or of root
  // (binding_require_own_server).
  bool own_server_only = false;
  std::shared_ptr<association> assoc;
  // The association (connecting when needed; a broken one is replaced).
  std::shared_ptr<association> get_association(RPC_STATUS* status);
};

struct client_context final : handle_base {
  client_context() : handle_base(handle_kind::context) {}
  std::shared_ptr<association> assoc;
  token value{};
  UUID object{};
};

// Sets *context to a new or updated client context of `assoc` for the token; a zero
// token ends the existing one.
RPC_STATUS set_client_context(void** context, const std::shared_ptr<association>& assoc, const token& value,
                              const UUID& object);
// The association and token of a client context handle (RPC_X_SS_CONTEXT_DAMAGED when
// it is not one).
RPC_STATUS read_client_context(void* context, std::shared_ptr<association>* assoc, token* value, UUID* object);

struct client_call_state {
  client_call_state() {
    in.client_ = this;
    out.client_ = this;
    in.bytes_ = take_buffer();
  }
  ~client_call_state() {
    give_buffer(std::move(in.bytes_));
    give_buffer(std::move(reply));
  }
  std::shared_ptr<association> assoc;
  RPC_STATUS setup_status = RPC_S_OK;
  GUID interface_id{};
  std::uint16_t major = 0, minor = 0;
  std::uint32_t procnum = 0;
  UUID object{};
  std::uint32_t call_limit_ms = default_call_limit_ms;
  arg_writer in;
  arg_reader out;
  std::string reply;
  bool invoked = false;
  // The binding the call was made on (null on a context handle): a call whose connection
  // turns out to be broken before its request was written connects afresh once.
  std::shared_ptr<client_binding> binding;
};

// Async client call record (RPC_ASYNC_STATE::RuntimeInfo).
struct async_call_base {
  std::uint32_t magic;
  explicit async_call_base(std::uint32_t m) : magic(m) {}
  virtual ~async_call_base() = default;
};
constexpr std::uint32_t async_client_magic = 0x41534331;
constexpr std::uint32_t async_server_magic = 0x41535331;

struct async_client_call final : async_call_base {
  async_client_call() : async_call_base(async_client_magic) {}
  std::unique_ptr<client_call_state> state;
  std::shared_ptr<pending_call> call;
  std::uint32_t call_id = 0;
  client_call::unmarshal_fn unmarshal;
};

struct async_server_call final : async_call_base {
  async_server_call() : async_call_base(async_server_magic) {}
  std::shared_ptr<server_call_state> call;
};

// Server side of RpcAsyncCompleteCall / RpcAsyncAbortCall.
RPC_STATUS complete_server_async(async_server_call* record, void* reply, bool abort, ULONG code);

// --- Server side --------------------------------------------------------------------
struct server_connection;

struct context_record {
  token value{};
  void* user_value = nullptr;
  context_rundown rundown = nullptr;
  GUID interface_id{};
  std::uint16_t major = 0;
  UUID mgr_type{};
  std::uint64_t connection_id = 0;
  // Guarded by the context registry's lock.
  int in_use = 0;
  bool removed = false;
  bool rundown_pending = false;
};

struct server_call_state;

struct server_binding final : handle_base {
  server_binding() : handle_base(handle_kind::server_binding) {}
  std::weak_ptr<server_call_state> call;
  UUID object{};
};

struct server_call_state : std::enable_shared_from_this<server_call_state> {
  server_call_state() {
    in.server_ = this;
    out.server_ = this;
    out.bytes_ = take_buffer();
  }
  ~server_call_state() {
    give_buffer(std::move(out.bytes_));
    give_buffer(std::move(payload));
  }
  std::shared_ptr<server_connection> conn;
  frame_header request{};
  std::string payload;
  const RPC_SERVER_INTERFACE* ifc = nullptr;
  void* epv = nullptr;
  UUID mgr_type{};
  // The registration's mark of an unregistration that ran its handles down (read under
  // the context registry's lock).
  std::shared_ptr<bool> interface_run_down;
  std::shared_ptr<server_binding> binding;
  arg_reader in;
  arg_writer out;
  RPC_STATUS fault = RPC_S_OK;
  std::vector<std::shared_ptr<context_record>> contexts_in_use;
  std::vector<std::unique_ptr<std::wstring>> wide_strings;
  bool impersonating = false;
  std::atomic<bool> cancelled{false};
  // Asynchronous procedures.
  bool async = false;
  std::mutex async_mu;
  bool async_done = false;
  RPC_ASYNC_STATE* async_state = nullptr;
  server_call::marshal_fn marshal;
  RPC_ASYNC_STATE async_block{};

  const std::wstring& conn_endpoint() const;
  // Issues (or updates, or ends) a context handle for put_context.
  bool put_context(arg_writer& out, server_context& context, context_rundown rundown);
  bool get_context(arg_reader& in, server_context& context, bool null_allowed);
};

// Sends the reply (or fault) of a call and releases what it holds.
void finish_server_call(const std::shared_ptr<server_call_state>& call);

// The call of a server binding handle (null: the current thread's); null when none.
std::shared_ptr<server_call_state> server_call_of(RPC_BINDING_HANDLE binding);

// --- Endpoint map --------------------------------------------------------------------
// The endpoint names this process listens on.
std::vector<std::wstring> own_endpoints();

}  // namespace kvn::platform::rpc::detail
