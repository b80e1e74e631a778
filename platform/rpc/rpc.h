// The local RPC runtime ("ncalrpc"): endpoints, interfaces and objects, bindings and
// string bindings, context handles, asynchronous calls, the caller's identity and the
// endpoint map, over Unix domain sockets between the processes of one machine.
//
// Endpoints. RpcServerUseProtseqEpW(L"ncalrpc", ...) makes the process hold the
// endpoint name (compared exactly, no case folding) for the rest of its life. The name
// is held by an advisory lock (flock) on the lock file "<hash>.lock" in the machine's
// rpc/ folder, which also holds the exact name; the socket is the file "<hash>.sock"
// beside it. <hash> is a fixed-length hash (32 hex digits) of the name's UTF-16 form.
// The kernel drops the lock when the holder ends, so a dead holder's name is free at
// once; a leftover socket file is replaced only while holding the lock. A name held by
// another live process, or already by this one, gives RPC_S_DUPLICATE_ENDPOINT (and so
// does, improbably, another name with the same hash). A lock file that is not a regular
// file gives RPC_S_ACCESS_DENIED.
// Reaching the rpc/ folder is what being a process of the machine means: the folder's
// permissions decide who may connect, and nothing is reachable from another host.
//
// Who may call. At accept the server reads the peer's credentials (SO_PEERCRED) and
// takes a pidfd of it. A peer whose uid is neither the server's nor root is refused (one
// log line per peer); a server running as root also accepts the owner of the machine
// folder, so that a service can serve the users' processes. The security descriptor
// passed to RpcServerUseProtseqEpW may have a null DACL (or none); a descriptor with a
// DACL is refused with ERROR_NOT_SUPPORTED (50) rather than silently ignored.
//
// Interfaces and dispatch. RpcServerRegisterIf2 makes an interface callable on every
// endpoint of the process at once (RpcServerListen is not needed; RPC_IF_AUTOLISTEN is
// implied). A call names the interface (UUID and version: the major version must be
// equal, the server's minor version at least the caller's), the object UUID and the
// procedure number; RpcObjectSetType picks the manager vector for an object. Calls run
// on an elastic pool of threads that grows while calls block (no limit below the
// interfaces' maximum of 1234 calls at once), so a server routine may call back into its
// caller and nested calls in both directions complete. The stubs are hand-written on top
// of the typed argument reader and writer of platform/rpc/rpc_stub.h.
//
// RpcServerUnregisterIfEx does not wait for calls in progress: new calls fail at once
// (RPC_S_UNKNOWN_IF), running calls finish on their own threads, and every context
// handle the removed registration issued is run down (its rundown routine runs once)
// before the function returns when no call is using it, else right after the last call
// using it returns. So it never waits for the caller's own call, nor for a long routine.
//
// Wire format (one format for both directions; all integers little-endian, no padding
// between fields or arguments):
//   frame header, 64 bytes:
//     u32 magic 0x4350524B ("KRPC"), u8 version (1), u8 type, u16 flags,
//     u32 call id (chosen by the client, unique among its calls on the connection),
//     u32 payload length,
//     16 bytes interface UUID (GUID fields little-endian), u16 major, u16 minor,
//     u32 procedure number, 16 bytes object UUID, u32 status, u32 reserved (0)
//   then `payload length` bytes of arguments.
//   Types: 1 request (client -> server: the [in] arguments), 2 reply (server -> client:
//   the [out] arguments and the result; status 0), 3 fault (server -> client: no
//   payload, the status says why), 4 cancel (client -> server, no payload: the client
//   gave up waiting for the call id; the server lets RpcServerTestCancel see it).
//   Arguments (rpc_stub.h writes and reads them):
//     small/short/long/hyper: 1/2/4/8 bytes;
//     narrow string: u32 count of bytes including the terminating 0, then the bytes
//       (the last one 0);
//     wide string: u32 count of UTF-16 units including the terminating 0, then the
//       units (the last one 0);
//     unique pointer (unique strings, unique byte arrays): u8 0 (null) or 1, then the
//       value when 1;
//     byte array: u32 size, then the bytes;
//     context handle: 16 bytes of token, all zero for a null handle.
//   Every length is checked against what is left of the frame before it is used. A frame
//   whose payload length exceeds kvn::platform::rpc::max_frame_payload (64 MiB) is
//   refused before its payload is read: the client gets RPC_X_INVALID_BOUND before
//   sending, a server closes the connection. Buffers grow as bytes arrive, never from
//   the header's length alone. (Deviation: Windows lets a server register "no limit",
//   0xFFFFFFFF, for its requests; this runtime always keeps the cap.)
//
// Context handles are opaque 128-bit random tokens that the runtime issues per
// association (a client binding's connection), never the server's pointers. The server
// maps a token back to its value and to the interface that issued it; a handle is
// accepted only by procedures of the interface that issued it (strict context handles),
// and calls on one handle may run at the same time (no serialization). The client's
// handle keeps its association alive after RpcBindingFree of the binding it was made
// on. When the association ends (RpcSsDestroyClientContext of the last handle and the
// binding freed, or the client process ends) the server runs the rundown routine of
// each of its handles once, promptly (the socket closes when the client dies).
//
// Bounded waits.
// - One I/O role per process, held by one thread at a time (never a job waiting in the
//   pool behind calls), accepts and reads every connection without blocking. Its holder
//   runs the last request it read itself and goes back to reading when that call ends;
//   should the call last, a watching thread takes the role over after a millisecond, so
//   reading never waits longer than that behind a call. A frame that has
//   started to arrive must keep arriving: when none of its bytes come for the frame
//   limit (10 s), the connection closes (on either side). A reply the client does not read yet waits in its connection's
//   queue, holding no thread; a call counts as in progress until its reply is written.
//   A connection with 1234 calls in progress, or whose client process has 2048 over all
//   its connections, takes no further request until each bound it reached is left
//   behind: its own calls below 617, its process's below 1536 (no less than a
//   connection's bound, so that nested calls between two processes complete; well below
//   the pool's 4096 threads, so that one process never takes them all). Its cancels are
//   still read meanwhile. The pool serves its jobs in turn per client process, and a
//   process with no call running gets a thread at once, so one process's blocked calls
//   never keep another's waiting while the pool grows.
// - A connection whose replies wait while its socket takes no byte for the send limit
//   (10 s) is closed, its waiting replies dropped; other clients are not affected.
// - Starting an asynchronous call never waits on the peer: its request is written at
//   once as far as the socket takes it and otherwise queued on the connection, written
//   by the runtime as the socket drains (synchronous calls and cancels on the
//   connection queue behind it). The client keeps to the server's bounds above: a call
//   counts from the first byte of its request written until its reply or fault is read
//   (also when the caller gave it up), and beyond 1234 calls on a connection, or 2048
//   over all of the process's connections to one server process, a request is held
//   back unwritten; once a bound is reached, requests wait until its count is below the
//   margin at which the server reads again (617 for a connection, 1536 for the
//   process). Cancels are written past held-back requests. At most 32 MiB of requests
//   wait per connection, held back or queued (one frame is always taken when none
//   waits); a start beyond that fails at once with RPC_S_SERVER_TOO_BUSY. Requests held
//   back for the bounds wait without limit, as asynchronous calls wait for their
//   replies; queued requests that are not held back and make no progress for the send
//   limit close the connection: each of its calls fails with RPC_S_CALL_FAILED_DNE (its
//   request not written in full) or RPC_S_CALL_FAILED. A request whose call ended (ran
//   out of its call limit, or was cancelled abortively) before a byte of it was written
//   is never sent.
// - A synchronous call waits for its reply until the connection breaks or the server
//   ends (RPC_S_CALL_FAILED / RPC_S_CALL_FAILED_DNE at once) and otherwise at most the
//   binding's call limit, also once its reply (or another call's) has begun to arrive:
//   300 s by default, set per binding with
//   RpcBindingSetOption(RPC_C_OPT_CALL_TIMEOUT, ms) or RpcMgmtSetComTimeout. A call that
//   runs out fails with RPC_S_CALL_CANCELLED and its late reply is discarded. The
//   default is long on purpose: callers that retry a failed call once (the event-routing
//   senders) may deliver a message twice to a peer that was only slow. (Deviation: on
//   Windows a synchronous local call has no time limit.) Calls on a context handle use
//   the runtime's default limit, whatever the limit of the binding they were made on,
//   unless the caller gives them a limit of their own (context_call_limit below): for
//   calls that must not hold their caller that long, such as a disconnect at exit from
//   a peer that may be stopped. The default itself stays long for every other call.
// - An asynchronous call has no call limit: it runs until it completes, is cancelled
//   (RpcAsyncCancelCall) or its connection breaks.
//
// Errors: what Windows raises as RPC exceptions comes back from the runtime's functions
// and from the client call of rpc_stub.h as a status, which the stubs' callers turn into
// their failure values:
//   status                          value  when
//   RPC_S_SERVER_UNAVAILABLE         1722  no process listens on the endpoint name (also
//                                          an endpoint of another machine folder)
//   RPC_S_SERVER_TOO_BUSY            1723  an asynchronous call started while the requests
//                                          queued on its connection (held back for the
//                                          server's bounds, or for a server that does
//                                          not read them) fill the queue's bound
//   RPC_S_CALL_FAILED                1726  the connection broke after the request was sent
//   RPC_S_CALL_FAILED_DNE            1727  the connection broke before the request was
//                                          sent; a call on a context handle whose
//                                          association is gone (the server restarted)
//   RPC_S_CALL_CANCELLED             1818  a cancelled asynchronous call; a synchronous
//                                          call that ran out of its call limit
//   RPC_S_UNKNOWN_IF                 1717  the interface (or its version) is not registered
//   RPC_S_UNKNOWN_MGR_TYPE           1716  the object's type has no manager vector of it
//   RPC_S_PROCNUM_OUT_OF_RANGE       1745  no such procedure
//   ERROR_INVALID_HANDLE (RPC_X_SS_CONTEXT_MISMATCH)
//                                       6  a context handle issued by another interface,
//                                          or a token the association never issued
//   RPC_X_SS_IN_NULL_CONTEXT         1775  a null [in] context handle (refused on both
//                                          sides; never reaches a manager routine)
//   RPC_X_SS_CONTEXT_DAMAGED         1777  a client context handle value that is not one
//   RPC_X_BAD_STUB_DATA              1783  arguments that don't match the procedure's
//                                          shape (in either direction)
//   RPC_X_INVALID_BOUND              1734  a frame above max_frame_payload
//   RPC_X_NULL_REF_POINTER           1780  a null pointer where the shape needs one
//   ERROR_OUTOFMEMORY                  14  an [out] buffer could not be allocated
//   RPC_S_INVALID_BINDING            1702  not a binding handle (or the wrong kind)
//   RPC_S_NO_CALL_ACTIVE             1725  a server-call function outside a server call
//   RPC_S_ACCESS_DENIED                 5  (never from a peer: a refused peer's
//                                          connection is closed, its calls get 1726/1727)
//   RPC_S_PROTSEQ_NOT_SUPPORTED      1703  a protocol sequence other than "ncalrpc"
//   RPC_S_INVALID_STRING_BINDING     1700  a malformed string binding
//   RPC_S_INVALID_STRING_UUID        1705  a malformed UUID text
//   RPC_S_DUPLICATE_ENDPOINT         1740  the endpoint name is held
//   RPC_X_NO_MORE_ENTRIES            1772  end of an endpoint-map enumeration
//   RPC_S_ASYNC_CALL_PENDING          997  an asynchronous call that has not completed
//   RPC_S_CANNOT_SUPPORT             1764  an asynchronous call whose notification is an
//                                          APC, an I/O completion port or a window message
//                                          (not delivered): refused at its start, unsent
//   RPC_S_INVALID_ARG                  87  ... whose notification type is none of the list
// A manager routine's own failure (RpcAsyncAbortCall, or a status a stub gives to
// server_call::fail) arrives at the client as that status.
//
// Other differences from Windows: only "ncalrpc" exists; authentication, security
// callbacks, RpcServerListen/RpcMgmtWaitServerListen, pipes and the NDR engine are not
// offered (NdrClientCall3 and friends are replaced by the hand-written stubs of
// rpc_stub.h); endpoints stay registered until the process ends.
//
// Example: a hand-written client and server stub for the dump service's interface
// {15da0ced-3e2d-4f59-8eac-c7a3dd59c296} v3.0, procedures 0 and 1, both
//   long Proc([in, unique, string] wchar_t* dir, [in] small first_chance,
//             [in] small a, [in] small b, [in] small full_dump)
// with an implicit primitive binding handle (one process-global variable):
//
//   #include "platform/rpc/rpc.h"
//   #include "platform/rpc/rpc_stub.h"
//   using kvn::platform::rpc::client_call;
//   using kvn::platform::rpc::server_call;
//
//   RPC_BINDING_HANDLE dump_service_binding;  // the implicit handle
//   constexpr RPC_SYNTAX_IDENTIFIER dump_service_id = {
//       {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}}, {3, 0}};
//
//   // Client: returns the RPC status; *result is the procedure's result when it is 0.
//   RPC_STATUS call_register(unsigned proc, const wchar_t* dir, signed char first_chance,
//                            signed char a, signed char b, signed char full, LONG* result) {
//     static RPC_CLIENT_INTERFACE ifc = {sizeof(RPC_CLIENT_INTERFACE), dump_service_id};
//     client_call call(dump_service_binding, &ifc, proc);
//     call.in().put_unique_wstring(dir);
//     call.in().put_small(first_chance);
//     call.in().put_small(a);
//     call.in().put_small(b);
//     call.in().put_small(full);
//     if (RPC_STATUS s = call.invoke(); s != RPC_S_OK) return s;
//     call.out().get_long(*result);
//     return call.finish();                       // RPC_X_BAD_STUB_DATA on a bad reply
//   }
//
//   // Server: one stub per procedure; the manager vector holds the routines.
//   struct dump_service_epv { LONG (*reg)(const wchar_t*, signed char, signed char, signed char,
//                                         signed char);
//                             LONG (*update)(const wchar_t*, signed char, signed char, signed char,
//                                            signed char); };
//   template <int Proc> void dump_service_stub(server_call& call) {
//     const wchar_t* dir = nullptr;
//     signed char first = 0, a = 0, b = 0, full = 0;
//     auto& in = call.in();
//     in.get_unique_wstring(dir);                   // points into the call's storage
//     in.get_small(first); in.get_small(a); in.get_small(b); in.get_small(full);
//     if (!in.finish()) return;                     // faults the call with 1783
//     auto* epv = static_cast<const dump_service_epv*>(call.manager_epv());
//     LONG r = (Proc == 0 ? epv->reg : epv->update)(dir, first, a, b, full);
//     call.out().put_long(r);
//   }
//   const RPC_SERVER_STUB dump_service_stubs[] = {&dump_service_stub<0>, &dump_service_stub<1>};
//   const RPC_DISPATCH_TABLE dump_service_table = {2, dump_service_stubs, 0};
//   dump_service_epv dump_service_manager = {&do_register, &do_update};
//   RPC_SERVER_INTERFACE dump_service_server = {sizeof(RPC_SERVER_INTERFACE), dump_service_id,
//       {}, &dump_service_table, 0, nullptr, &dump_service_manager, nullptr, 0};
//
//   // Server start-up:
//   //   RpcServerUseProtseqEpW((RPC_WSTR)L"ncalrpc", 10, (RPC_WSTR)L"[brandDumpwright64]", nullptr);
//   //   RpcServerRegisterIf2(&dump_service_server, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234,
//   //                        0xFFFFFFFF, nullptr);
//   // Inside do_register: I_RpcBindingInqLocalClientPID(nullptr, &pid) gives the caller.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_file_identity.h"
#include "platform/system/uuid.h"

// --- Status values -------------------------------------------------------------
constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
constexpr RPC_STATUS RPC_X_SS_CONTEXT_MISMATCH = 6;  // ERROR_INVALID_HANDLE
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;       // ERROR_OUTOFMEMORY
constexpr RPC_STATUS RPC_S_ASYNC_CALL_PENDING = 997;
constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr RPC_STATUS RPC_S_INVALID_RPC_PROTSEQ = 1704;
constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr RPC_STATUS RPC_S_OUT_OF_RESOURCES = 1721;
constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
constexpr RPC_STATUS RPC_S_TYPE_ALREADY_REGISTERED = 1712;
constexpr RPC_STATUS RPC_S_UNKNOWN_MGR_TYPE = 1716;
constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
constexpr RPC_STATUS RPC_S_NO_BINDINGS = 1718;
constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
constexpr RPC_STATUS RPC_S_NO_CALL_ACTIVE = 1725;
constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
constexpr RPC_STATUS RPC_S_CALL_FAILED_DNE = 1727;
constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1728;
constexpr RPC_STATUS RPC_X_INVALID_BOUND = 1734;
constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr RPC_STATUS RPC_S_INVALID_TIMEOUT = 1709;
constexpr RPC_STATUS RPC_S_OBJECT_NOT_FOUND = 1710;
constexpr RPC_STATUS RPC_X_NO_MORE_ENTRIES = 1772;
constexpr RPC_STATUS EPT_S_CANT_PERFORM_OP = 1752;
constexpr RPC_STATUS RPC_X_SS_IN_NULL_CONTEXT = 1775;
constexpr RPC_STATUS RPC_X_SS_CONTEXT_DAMAGED = 1777;
constexpr RPC_STATUS RPC_X_NULL_REF_POINTER = 1780;
constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;
constexpr RPC_STATUS RPC_S_CANNOT_SUPPORT = 1764;
constexpr RPC_STATUS RPC_S_CALL_CANCELLED = 1818;
constexpr RPC_STATUS RPC_S_NOT_SUPPORTED = 50;  // ERROR_NOT_SUPPORTED
constexpr RPC_STATUS RPC_S_INVALID_ASYNC_HANDLE = 1914;
constexpr RPC_STATUS RPC_S_INVALID_ASYNC_CALL = 1915;

// --- Basic types ---------------------------------------------------------------
using RPC_CSTR = unsigned char*;
using RPC_BINDING_HANDLE = void*;
using handle_t = RPC_BINDING_HANDLE;
using RPC_IF_HANDLE = void*;
using RPC_AUTH_IDENTITY_HANDLE = void*;
using RPC_MGR_EPV = void;

struct RPC_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
};

struct RPC_SYNTAX_IDENTIFIER {
  GUID SyntaxGUID;
  RPC_VERSION SyntaxVersion;
};

struct RPC_IF_ID {
  UUID Uuid;
  USHORT VersMajor;
  USHORT VersMinor;
};

struct RPC_BINDING_VECTOR {
  ULONG Count;
  RPC_BINDING_HANDLE BindingH[1];  // Count entries
};

struct UUID_VECTOR {
  ULONG Count;
  UUID* Uuid[1];  // Count entries
};

namespace kvn::platform::rpc {
class server_call;
}

// A hand-written server stub: reads the [in] arguments from call.in(), calls the
// manager routine of call.manager_epv() and writes the [out] arguments and the result
// to call.out() (or fails the call with call.fail(status)).
using RPC_SERVER_STUB = void (*)(kvn::platform::rpc::server_call& call);

struct RPC_DISPATCH_TABLE {
  unsigned int DispatchTableCount;
  const RPC_SERVER_STUB* DispatchTable;  // one stub per procedure number
  LONG_PTR Reserved;
};

// The server side of an interface. An RPC_IF_HANDLE points to one of these (server) or
// to an RPC_CLIENT_INTERFACE (client); both begin with Length and InterfaceId.
struct RPC_SERVER_INTERFACE {
  unsigned int Length;
  RPC_SYNTAX_IDENTIFIER InterfaceId;
  RPC_SYNTAX_IDENTIFIER TransferSyntax;  // not used
  const RPC_DISPATCH_TABLE* DispatchTable;
  unsigned int RpcProtseqEndpointCount;  // not used (0)
  void* RpcProtseqEndpoint;              // not used (null)
  void* DefaultManagerEpv;               // the manager vector used when none is given
  const void* InterpreterInfo;           // not used (null)
  unsigned int Flags;
};

struct RPC_CLIENT_INTERFACE {
  unsigned int Length;
  RPC_SYNTAX_IDENTIFIER InterfaceId;
  RPC_SYNTAX_IDENTIFIER TransferSyntax;  // not used
  const void* DispatchTable;             // not used
  unsigned int RpcProtseqEndpointCount;  // not used
  void* RpcProtseqEndpoint;              // not used
  ULONG_PTR Reserved;
  const void* InterpreterInfo;  // not used
  unsigned int Flags;
};

using RPC_IF_CALLBACK_FN = RPC_STATUS (*)(RPC_IF_HANDLE interface, void* context);

constexpr unsigned int RPC_IF_AUTOLISTEN = 0x0001;
constexpr unsigned int RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;
constexpr unsigned int RPC_C_PROTSEQ_MAX_REQS_DEFAULT = 10;
constexpr ULONG RPC_C_EP_ALL_ELTS = 0;
constexpr ULONG RPC_C_EP_MATCH_BY_IF = 1;
constexpr ULONG RPC_C_EP_MATCH_BY_OBJ = 2;
constexpr ULONG RPC_C_EP_MATCH_BY_BOTH = 3;
constexpr ULONG RPC_C_VERS_ALL = 1;
constexpr ULONG RPC_C_VERS_COMPATIBLE = 2;
constexpr ULONG RPC_C_VERS_EXACT = 3;
constexpr ULONG RPC_C_VERS_MAJOR_ONLY = 4;
constexpr ULONG RPC_C_VERS_UPTO = 5;
constexpr ULONG RPC_C_OPT_CALL_TIMEOUT = 12;
constexpr unsigned int RPC_C_BINDING_MIN_TIMEOUT = 0;
constexpr unsigned int RPC_C_BINDING_DEFAULT_TIMEOUT = 5;
constexpr unsigned int RPC_C_BINDING_MAX_TIMEOUT = 9;
constexpr unsigned int RPC_C_BINDING_INFINITE_TIMEOUT = 10;

using RPC_EP_INQ_HANDLE = void*;

// --- Protocol sequences and endpoints -------------------------------------------
// protseq must be "ncalrpc" (else RPC_S_PROTSEQ_NOT_SUPPORTED); endpoint: any non-empty
// text. max_calls is not used. security_descriptor: null, or one with no DACL or a null
// DACL (a real DACL gives RPC_S_NOT_SUPPORTED).
RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR protseq, unsigned int max_calls, RPC_WSTR endpoint,
                                  void* security_descriptor);

// --- Interfaces and objects ------------------------------------------------------
// Registers the interface for mgr_type_uuid (null or nil: the nil type) with mgr_epv
// (null: the interface's DefaultManagerEpv). Flags, max_calls, max_rpc_size and the
// callback are accepted and not used beyond what the header comment says (a callback
// gives RPC_S_NOT_SUPPORTED). The same (interface, type) again: RPC_S_OK with the same
// vector, RPC_S_TYPE_ALREADY_REGISTERED with another.
RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, RPC_MGR_EPV* mgr_epv, unsigned int flags,
                                unsigned int max_calls, unsigned int max_rpc_size, RPC_IF_CALLBACK_FN if_callback);
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, RPC_MGR_EPV* mgr_epv);
// mgr_type_uuid null: every manager type of the interface; nil: the nil type only.
// rundown_context_handles: run down the handles the removed registrations issued (see
// the header comment). if_spec null: every interface. RPC_S_UNKNOWN_MGR_TYPE / RPC_S_UNKNOWN_IF
// when nothing matched.
RPC_STATUS RpcServerUnregisterIfEx(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, int rundown_context_handles);
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE if_spec, UUID* mgr_type_uuid, unsigned int wait_for_calls_to_complete);
// Sets (type null or nil: clears) the type of an object UUID. RPC_S_INVALID_ARG for a
// nil object.
RPC_STATUS RpcObjectSetType(UUID* object_uuid, UUID* type_uuid);
RPC_STATUS RpcIfInqId(RPC_IF_HANDLE if_spec, RPC_IF_ID* if_id);

// --- Bindings and strings ---------------------------------------------------------
// String bindings: [object-uuid "@"] protseq ":" [network-address] ["[" endpoint ["," options] "]"].
// Inside network address, endpoint and options, the characters \ @ : [ ] , = and " are
// written with a backslash before them; RpcStringBindingParseW removes the backslashes,
// so any endpoint text round-trips. Compose and parse are the only places that build or
// split the text. Strings returned are freed with RpcStringFreeW.
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR obj_uuid, RPC_WSTR protseq, RPC_WSTR network_addr, RPC_WSTR endpoint,
                                    RPC_WSTR options, RPC_WSTR* string_binding);
RPC_STATUS RpcStringBindingParseW(RPC_WSTR string_binding, RPC_WSTR* obj_uuid, RPC_WSTR* protseq,
                                  RPC_WSTR* network_addr, RPC_WSTR* endpoint, RPC_WSTR* network_options);
RPC_STATUS RpcStringFreeW(RPC_WSTR* string);
// UUID texts: platform/system/uuid.h (UuidToStringW, UuidFromStringW, CoCreateGuid).

// A client binding (no connection yet: the first call connects). RPC_S_PROTSEQ_NOT_SUPPORTED
// for another protocol sequence, RPC_S_INVALID_STRING_BINDING for a malformed text, a
// network address other than empty/"localhost"/this host's name, or no endpoint
// (RPC_S_INVALID_ENDPOINT_FORMAT).
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding);
// Frees a client binding and sets *binding to null; calls in progress on it finish, and
// context handles made on it keep their association.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding);
// A client binding's text; for a server binding (the one a manager routine receives, or
// null on a server thread) the endpoint the call came in on and the call's object UUID.
RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* string_binding);
RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE source, RPC_BINDING_HANDLE* destination);
RPC_STATUS RpcBindingSetObject(RPC_BINDING_HANDLE binding, UUID* object_uuid);
RPC_STATUS RpcBindingInqObject(RPC_BINDING_HANDLE binding, UUID* object_uuid);
// RPC_C_OPT_CALL_TIMEOUT: the synchronous call limit of the binding in milliseconds
// (0: the runtime's default).
RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value);
RPC_STATUS RpcBindingInqOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR* value);
// 0..9 scale the call limit from 1 s (0) to the default (5) and 30 min (9); 10: the
// runtime's default (no call is unlimited here).
RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE binding, unsigned int timeout);
RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** binding_vector);

// --- Endpoint map (no daemon: one record file per process in the machine's rpc/) ------
// Replaces this process's elements for (interface, each object UUID, or the nil UUID
// when uuid_vector is null) by one element per non-null entry of binding_vector.
// When the process's record can't be written (a full disk), the three calls answer
// EPT_S_CANT_PERFORM_OP and the process's elements stay as they were.
RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE if_spec, RPC_BINDING_VECTOR* binding_vector, UUID_VECTOR* uuid_vector,
                          RPC_WSTR annotation);
RPC_STATUS RpcEpRegisterNoReplaceW(RPC_IF_HANDLE if_spec, RPC_BINDING_VECTOR* binding_vector,
                                   UUID_VECTOR* uuid_vector, RPC_WSTR annotation);
// Removes this process's elements for the interface, the given bindings' endpoints and
// the object UUIDs (the nil UUID when uuid_vector is null).
RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE if_spec, RPC_BINDING_VECTOR* binding_vector, UUID_VECTOR* uuid_vector);
// ep_binding must be null (the local map). Inquiry types RPC_C_EP_ALL_ELTS,
// RPC_C_EP_MATCH_BY_IF/OBJ/BOTH; version options RPC_C_VERS_*. The elements are read
// when the inquiry begins: the records of live processes of the machine (records of
// ended processes are removed; a record that can't be read is skipped and logged).
RPC_STATUS RpcMgmtEpEltInqBegin(RPC_BINDING_HANDLE ep_binding, ULONG inquiry_type, RPC_IF_ID* if_id,
                                ULONG vers_option, UUID* object_uuid, RPC_EP_INQ_HANDLE* inquiry_context);
// Gives the next element: its interface id, a new client binding (free it with
// RpcBindingFree; may be null when not asked for), the object UUID and the annotation
// (null when not asked for; free with RpcStringFreeW). RPC_X_NO_MORE_ENTRIES at the end.
RPC_STATUS RpcMgmtEpEltInqNextW(RPC_EP_INQ_HANDLE inquiry_context, RPC_IF_ID* if_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, RPC_WSTR* annotation);
RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* inquiry_context);

// --- The caller of a call -----------------------------------------------------------
// The calling process of the current server call (binding: null on the server thread,
// or the server binding the manager routine received), taken from the connection's
// credentials at accept. Once that process has ended (the pidfd taken at accept says
// so, or there is none) RPC_S_CALL_FAILED, so a pid that was reused by another process
// is never reported. RPC_S_NO_CALL_ACTIVE outside a server call.
RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, ULONG* pid);
// The calling thread impersonates the caller's uid (a token of create_token_for_uid)
// until RpcRevertToSelf or the end of the manager routine (the runtime reverts then).
RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding);
RPC_STATUS RpcRevertToSelf();
RPC_STATUS RpcRevertToSelfEx(RPC_BINDING_HANDLE binding);
// RPC_S_OK when the client cancelled the current call, RPC_S_CALL_IN_PROGRESS otherwise.
constexpr RPC_STATUS RPC_S_CALL_IN_PROGRESS = 1791;
RPC_STATUS RpcServerTestCancel(RPC_BINDING_HANDLE binding);

// --- Context handles (client side) ---------------------------------------------------
// Ends a client context handle without telling the server (the server runs it down when
// the association ends); sets *context_handle to null.
RPC_STATUS RpcSsDestroyClientContext(void** context_handle);

// --- Asynchronous calls -----------------------------------------------------------
enum RPC_NOTIFICATION_TYPES {
  RpcNotificationTypeNone = 0,
  RpcNotificationTypeEvent = 1,
  RpcNotificationTypeApc = 2,
  RpcNotificationTypeIoc = 3,
  RpcNotificationTypeHwnd = 4,
  RpcNotificationTypeCallback = 5,
};

enum RPC_ASYNC_EVENT {
  RpcCallComplete = 0,
  RpcSendComplete = 1,
  RpcReceiveComplete = 2,
  RpcClientDisconnect = 3,
  RpcClientCancel = 4,
};

struct RPC_ASYNC_STATE;
using RPCNOTIFICATION_ROUTINE = void (*)(RPC_ASYNC_STATE* state, void* context, RPC_ASYNC_EVENT event);

union RPC_ASYNC_NOTIFICATION_INFO {
  struct {
    void* NotificationRoutine;
    HANDLE hThread;
  } APC;
  struct {
    HANDLE hIOPort;
    DWORD dwNumberOfBytesTransferred;
    ULONG_PTR dwCompletionKey;
    void* lpOverlapped;
  } IOC;
  HANDLE hEvent;
  RPCNOTIFICATION_ROUTINE NotificationRoutine;
};

struct RPC_ASYNC_STATE {
  unsigned int Size;
  ULONG Signature;
  LONG Lock;
  ULONG Flags;
  void* StubInfo;
  void* UserInfo;
  void* RuntimeInfo;  // the runtime's call record
  RPC_ASYNC_EVENT Event;
  RPC_NOTIFICATION_TYPES NotificationType;
  RPC_ASYNC_NOTIFICATION_INFO u;
  LONG_PTR Reserved[4];
};
using PRPC_ASYNC_STATE = RPC_ASYNC_STATE*;
static_assert(sizeof(RPC_ASYNC_STATE) == 112, "the call state has the Windows x64 size");

// size must be sizeof(RPC_ASYNC_STATE) (else RPC_S_INVALID_ARG). Clears the runtime
// fields; the caller sets UserInfo, NotificationType and u afterwards.
RPC_STATUS RpcAsyncInitializeHandle(PRPC_ASYNC_STATE state, unsigned int size);
// Client: RPC_S_ASYNC_CALL_PENDING while pending; else writes the [out] arguments and
// the result (to `reply`, 4 bytes for a long result; may be null for a procedure
// without result) and returns 0, or returns the call's failure (RPC_S_CALL_CANCELLED
// after a cancel) without writing anything. The [out] locations are written only
// inside this function, never after it or a cancel has returned.
// Server: completes the call with *reply as its result (and the [out] arguments the stub
// marshals) and sends the reply.
RPC_STATUS RpcAsyncCompleteCall(PRPC_ASYNC_STATE state, void* reply);
// Client: the notification (event or routine) is taken when the call starts, the event as
// a duplicate handle of the runtime's own, so the caller may free its call state and close
// its event once the call reads as complete. The event is set by the thread that completes
// the call; a notification routine runs on a thread of the runtime (the layer's thread
// pool), never inside another caller's call.
// Client only. abortive TRUE: the call completes at once with RPC_S_CALL_CANCELLED (the
// notification is given), the server is told, and a late reply is discarded. FALSE: the
// server is told (RpcServerTestCancel) and the call completes as the server answers.
RPC_STATUS RpcAsyncCancelCall(PRPC_ASYNC_STATE state, BOOL abortive);
RPC_STATUS RpcAsyncGetCallStatus(PRPC_ASYNC_STATE state);
// Server only: fails the call with `exception_code`.
RPC_STATUS RpcAsyncAbortCall(PRPC_ASYNC_STATE state, ULONG exception_code);

namespace kvn::platform::rpc {

// The largest frame payload the runtime sends or reads.
constexpr std::uint32_t max_frame_payload = 64u * 1024 * 1024;
// The runtime's default limit of a synchronous call, in milliseconds.
constexpr std::uint32_t default_call_limit_ms = 300'000;

// The call limit of the synchronous calls on client context handles that this thread
// starts while the object lives, in milliseconds, instead of the runtime's default
// (0: the default). Objects nest; the innermost one counts, and the one before counts
// again when it goes. A call that runs out fails with RPC_S_CALL_CANCELLED and its late
// reply is discarded, as with any call limit. Calls through a binding keep the
// binding's limit. Windows offers no such setting.
class context_call_limit {
 public:
  explicit context_call_limit(std::uint32_t ms) noexcept;
  ~context_call_limit();
  context_call_limit(const context_call_limit&) = delete;
  context_call_limit& operator=(const context_call_limit&) = delete;

 private:
  std::uint32_t previous_;
};

// The server process of a client binding's connection (connecting first when the
// binding has not connected yet), from SO_PEERCRED of that connection. Fails with
// RPC_S_CALL_FAILED once that process has ended (its pidfd says so), so a pid that was
// reused by another process is never reported. Windows offers no such function.
RPC_STATUS binding_server_pid(RPC_BINDING_HANDLE binding, DWORD* pid);
// The same for the association of a client context handle.
RPC_STATUS context_server_pid(void* context_handle, DWORD* pid);

// The file-system identity of the calling process of the current server call (binding:
// null on the server thread, or the server binding the manager routine received): its
// uid and gid (SO_PEERCRED) and supplementary groups (SO_PEERGROUPS) at connect time.
// RPC_S_NO_CALL_ACTIVE outside a server call. RpcImpersonateClient gives a token of the
// uid only, which the file layer does not consult: a server that writes files for its
// caller takes this identity on the writing thread (kvn::platform::thread_file_identity).
RPC_STATUS call_client_identity(RPC_BINDING_HANDLE binding, kvn::platform::file_identity* identity);

// Where the runtime's log lines go (one line per call, without newline). Default:
// standard error, prefixed with "rpc: ". Null restores the default.
using log_sink = void (*)(const char* line);
void set_log_sink(log_sink sink);

// Test hooks: the frame limit (a started frame must arrive within it) and the send
// limit (the longest time queued replies or requests may make no progress), in
// milliseconds (0 restores the default, 10 s).
void set_frame_limit_for_tests(std::uint32_t ms);
void set_send_limit_for_tests(std::uint32_t ms);
// Test hook: called on the serving thread after each server call's routine returned and
// the runtime has reverted an impersonation (null: none).
void set_call_end_hook_for_tests(void (*hook)());
// Test hook: called on the thread that completes an asynchronous client call, once the
// call reads as complete and before its notification is given (null: none).
void set_async_complete_hook_for_tests(void (*hook)());
// Test hook of the client: called on the thread that writes a request, before its first
// byte is written (false) and once its last byte has been written (true), before the
// writer records how much of it went out (null: none).
void set_request_write_hook_for_tests(void (*hook)(bool last_byte_written));
// Test hooks of the client: the bound of this process's calls in progress at one server
// process beyond which requests are held back (they resume below three quarters of it,
// below 1 for a bound of 1;
// 0 restores the bound the server keeps), and how long a connection's reader of
// asynchronous calls stays once none is pending, in milliseconds (0 restores 30 s).
void set_client_process_bound_for_tests(std::uint32_t calls);
void set_async_reader_linger_for_tests(std::uint32_t ms);
// Test hook: called on a connection's reader of asynchronous calls once none has been
// pending for its linger, before it decides whether to leave (null: none).
void set_async_reader_idle_hook_for_tests(void (*hook)());
// Test hook: called on the I/O thread each time accepting a connection fails for want of
// descriptors or memory, with the error (null: none).
void set_accept_failure_hook_for_tests(void (*hook)(int error));
// Test hook: while `error` is not 0, accepting a connection fails with it without taking
// the connection, as when the process has run out of descriptors. (Running the process
// out of descriptors for real also fails the sanitizers' own checks, which need a pipe.)
void set_accept_fault_for_tests(int error);

}  // namespace kvn::platform::rpc
