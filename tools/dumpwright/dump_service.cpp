/*
 * Serves dump registration over local RPC and hands the work to one dump_watcher. A call enters
 * through dump_service_stub, which unpacks the arguments and goes through the manager table to
 * register_caller or update_caller; these take the caller's process id and identity from the
 * connection, check the folder and call the watcher. run_service settles the endpoint name, blocks
 * the ending signals, creates the watcher, opens the endpoint, publishes the watcher in g_watcher
 * and only then registers the interface. It then waits for a signal, unregisters the interface and
 * stops the watcher, in that order.
 */
#include "tools/dumpwright/dump_service.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cwctype>
#include <exception>
#include <string>

#include "framework/instkit/product_identity.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/utf16.h"
#include "platform/rpc/accounts.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "tools/dumpwright/dump_watcher.h"

namespace kvn::dumpwright {

namespace {

using kvn::platform::rpc::server_call;

// Counts the terminator: folder_ok accepts at most 32766 characters and refuses a string as soon
// as it has counted 32767.
constexpr std::size_t max_folder_chars = 32767;

// Null until run_service has opened the endpoint; the call handlers run on other threads and
// refuse with ERROR_ACCESS_DENIED while it is null.
std::atomic<dump_watcher*> g_watcher{nullptr};

// The calling process of the current call: 0 when the runtime does not know it.
DWORD caller_pid() {
  ULONG pid = 0;
  return I_RpcBindingInqLocalClientPID(nullptr, &pid) == RPC_S_OK ? static_cast<DWORD>(pid) : 0;
}

// The file-system identity of the caller of the current call, from its connection.
bool caller_identity(kvn::platform::file_identity& identity) {
  return kvn::platform::rpc::call_client_identity(nullptr, &identity) == RPC_S_OK;
}

bool folder_ok(const wchar_t* folder) {
  if (folder == nullptr || folder[0] == L'\0') return false;
  std::size_t length = 0;
  while (folder[length] != L'\0')
    if (++length >= max_folder_chars) return false;
  return true;
}

// Who calls is settled before the folder is looked at, so an unidentified caller with a bad folder
// gets ERROR_ACCESS_DENIED, not ERROR_INVALID_PARAMETER. The call may block for up to 20 seconds,
// since the watcher attaches on its own thread.
LONG register_caller(const wchar_t* folder, signed char, signed char, signed char, signed char full_dump) {
  dump_watcher* watcher = g_watcher.load();
  const DWORD pid = caller_pid();
  kvn::platform::file_identity caller;
  if (watcher == nullptr || pid == 0 || !caller_identity(caller)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
  if (!folder_ok(folder)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  const DWORD result = watcher->register_process(pid, caller, folder, full_dump != 0);
  if (result == 0) std::fprintf(stderr, "Dumpwright service: watching process %u\n", pid);
  return static_cast<LONG>(result);
}

// Unlike a registration this does not wait for the watcher's thread: update_process replaces the
// entry under the lock, and the next dump uses it.
LONG update_caller(const wchar_t* folder, signed char, signed char, signed char, signed char full_dump) {
  dump_watcher* watcher = g_watcher.load();
  const DWORD pid = caller_pid();
  kvn::platform::file_identity caller;
  if (watcher == nullptr || pid == 0 || !caller_identity(caller)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
  if (!folder_ok(folder)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  return static_cast<LONG>(watcher->update_process(pid, caller, folder, full_dump != 0));
}

// The manager table the stubs call through; its members stand in the order of the procedure
// numbers.
struct dump_service_epv {
  LONG (*register_process)(const wchar_t*, signed char, signed char, signed char, signed char);
  LONG (*update_process)(const wchar_t*, signed char, signed char, signed char, signed char);
};

// One instantiation for each procedure number, 0 for register and 1 for update. The arguments must
// be read in the order the client packs them: the folder, then the four small values.
template <int Procedure>
void dump_service_stub(server_call& call) {
  const wchar_t* folder = nullptr;
  signed char first_chance = 0, one = 0, other_one = 0, full_dump = 0;
  auto& in = call.in();
  in.get_unique_wstring(folder);
  in.get_small(first_chance);
  in.get_small(one);
  in.get_small(other_one);
  in.get_small(full_dump);
  if (!in.finish()) return;  // the runtime faults the call
  const auto* epv = static_cast<const dump_service_epv*>(call.manager_epv());
  const LONG result = (Procedure == 0 ? epv->register_process : epv->update_process)(folder, first_chance, one,
                                                                                      other_one, full_dump);
  call.out().put_long(result);
}

// The position in this array is the procedure number, and the count in the table below must match
// its length.
const RPC_SERVER_STUB dump_service_stubs[] = {&dump_service_stub<0>, &dump_service_stub<1>};
const RPC_DISPATCH_TABLE dump_service_table = {2, dump_service_stubs, 0};
dump_service_epv dump_service_manager = {&register_caller, &update_caller};
RPC_SERVER_INTERFACE dump_service_interface = {
    sizeof(RPC_SERVER_INTERFACE),
    {{0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}}, {3, 0}},
    {},
    &dump_service_table,
    0,
    nullptr,
    &dump_service_manager,
    nullptr,
    0};

}  // namespace

std::wstring service_endpoint(const std::wstring& brand) {
  std::wstring lower = brand;
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  return L"[" + lower + L"Dumpwright" + L"64" + L"]";
}

int run_service(const std::vector<std::wstring>& arguments) {
  std::wstring endpoint;
  // Options come in pairs, so a lone "--endpoint" or one with an empty name ends with code 2. When
  // the option is repeated, the last name counts.
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (arguments[i] == L"--endpoint" && i + 1 < arguments.size() && !arguments[i + 1].empty()) {
      endpoint = arguments[i + 1];
    } else {
      std::fprintf(stderr, "Dumpwright: unknown service option %s\n", kvn::platform::to_utf8(arguments[i]).c_str());
      return 2;
    }
  }
  // The brand is read only when no name was given, so "--endpoint" also works where the brand
  // can't be read.
  if (endpoint.empty()) {
    try {
      endpoint = service_endpoint(kvn::product_info::get_product_identity().brand);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Dumpwright service: the product's brand can't be read (%s); give --endpoint\n", e.what());
      return 2;
    }
  }

  // The ending signals are taken by this thread alone (blocked before any thread starts).
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  // New threads inherit this mask, so the watcher's thread, started by its constructor below, has
  // the signals blocked too. Unblocked, a signal's default action would end the process before the
  // watcher could let its processes go.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  // Never destroyed: a call that is still running when the service ends may use it.
  auto* watcher = new dump_watcher;
  RPC_STATUS status = RpcServerUseProtseqEpW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), 10,
                                             reinterpret_cast<RPC_WSTR>(endpoint.data()), nullptr);
  if (status != RPC_S_OK) {
    // Another server holds the name (another account's, on an opened machine): say whose.
    DWORD holder = 0;
    std::string account;
    if (status == RPC_S_DUPLICATE_ENDPOINT &&
        kvn::platform::rpc::endpoint_holder(endpoint.c_str(), &holder, &account) == RPC_S_OK)
      std::fprintf(stderr, "Dumpwright service: the endpoint %s is held by %s\n",
                   kvn::platform::as_one_line(kvn::platform::to_utf8(endpoint)).c_str(),
                   kvn::platform::as_one_line(account).c_str());
    else
      std::fprintf(stderr, "Dumpwright service: the endpoint %s can't be used (%ld)\n",
                   kvn::platform::to_utf8(endpoint).c_str(), static_cast<long>(status));
    // Nothing was served: no call can use the watcher.
    watcher->stop();
    delete watcher;
    return 3;
  }
  // Must come before the registration: with RPC_IF_AUTOLISTEN calls can arrive as soon as the
  // interface is registered, and would be refused on a null watcher.
  g_watcher.store(watcher);
  status = RpcServerRegisterIf2(&dump_service_interface, nullptr, nullptr, RPC_IF_AUTOLISTEN, 1234, 0xFFFFFFFF, nullptr);
  if (status != RPC_S_OK) {
    watcher->stop();
    std::fprintf(stderr, "Dumpwright service: the interface can't be registered (%ld)\n", static_cast<long>(status));
    return 3;
  }
  std::printf("Dumpwright service: serving %s\n", kvn::platform::to_utf8(endpoint).c_str());
  // Output to a pipe or file is buffered, so without the flush whoever waits for this line would
  // not see it while the service runs.
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&ending, &signal_number);
  // Comes before the stop so that new calls end first; a registration that reaches a stopped
  // watcher gets ERROR_TIMEOUT.
  RpcServerUnregisterIfEx(&dump_service_interface, nullptr, 1);
  watcher->stop();  // every process goes on unwatched
  return 0;
}

}  // namespace kvn::dumpwright
