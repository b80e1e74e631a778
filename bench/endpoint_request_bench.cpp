// One request with a 1 KiB input and a 1 KiB answer from an event-routing endpoint to
// an endpoint of another process, through the asynchronous version-5 interface (the
// endpoint's SendRequest) and through the synchronous version-1 procedure, against
// the platform's raw RPC call carrying the same 1 KiB each way between the same two
// processes: the cost of the endpoint layer (data and parameter forms, the handshake's
// context lookup, the receive path and the local router) over the runtime. The
// program forks its server before the benchmarks start and runs both in a machine
// folder of its own.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "framework/event_routing/rpc/connection_context.h"
#include "framework/event_routing/rpc/message_calls.h"
#include "framework/event_routing/rpc/rpc_endpoint.h"
#include "framework/event_routing/rpc/rpc_module.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/serialization/data_access.h"
#include "platform/rpc/rpc.h"
#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "bench/rpc_echo_interface.h"

namespace {

namespace er = kvn::event_routing;

const std::wstring peer_name = L"endpointRequestBenchPeer";
const wchar_t* const raw_endpoint = L"[endpointRequestBenchRaw]";
std::shared_ptr<er::rpc::impl::RpcEndpoint> mine;
RPC_BINDING_HANDLE raw_binding = nullptr;

[[noreturn]] void run_server(int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int status = 0;
  try {
    auto endpoint = er::rpc::AcquireRpcModule()->CreateEndpoint({peer_name, er::rpc::Plain, GUID{}},
                                                                er::rpc::NoRpcEndpointFlags, 0, 0,
                                                                [](DWORD) { return true; }, {});
    endpoint->AddAcceptedRequestOrSnoowballMask("bench.*");
    static auto cookie = er::RegisterRequestHandler(
        "bench.echo", 0,
        [](const std::string&, const er::DataHolderPtr& in, er::MutableDataHolderPtr& out,
           er::MutableDataHolderPtr&, const er::RoutingParameters&) {
          std::wstring buffer;
          const std::wstring* text = kvn::serialization::GetWStringValue(in, buffer);
          out = kvn::serialization::CreateWStringData(text != nullptr ? *text : std::wstring());
          return true;
        },
        "bench echo");
    static auto keep = endpoint;
    if (kvn::bench::serve_echo(raw_endpoint) != RPC_S_OK) status = 2;
  } catch (const std::exception&) {
    status = 1;
  }
  (void)!::write(ready_fd, &status, sizeof status);
  for (;;) ::pause();
}

const std::wstring payload_text(512, L'x');  // 1 KiB in UTF-16

void BM_EndpointRequestV5(benchmark::State& state) {
  auto input = kvn::serialization::CreateWStringData(payload_text);
  for (auto _ : state) {
    er::MutableDataHolderPtr answer, error;
    if (!mine->SendRequest({peer_name, er::rpc::Plain, GUID{}}, 0, "bench.echo", input, answer, error, {})) {
      state.SkipWithError("not processed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048);
}

// The same request through the version-1 procedure of the same secure context.
void BM_EndpointRequestV1(benchmark::State& state) {
  const auto peer = er::rpc::MakeFullEndpointDescr({peer_name, er::rpc::Plain, GUID{}}, 0);
  auto context = mine->GetSecureContext(peer);
  if (!context) {
    state.SkipWithError("no secure context");
    return;
  }
  // A view of the wrapper without its version-5 handle; it never disconnects.
  auto v1 = std::shared_ptr<er::rpc::impl::SecureContextWrapper>(
      new er::rpc::impl::SecureContextWrapper(context->context1, nullptr, nullptr),
      [](er::rpc::impl::SecureContextWrapper* w) {
        w->context1 = nullptr;
        delete w;
      });
  auto input = kvn::serialization::CreateWStringData(payload_text);
  er::RoutingParameters params;
  params["direct_rpc_call"] = {1, {}};
  const std::vector<std::uint8_t> encoded = mine->MakeSendParameters(params);
  for (auto _ : state) {
    er::MutableDataHolderPtr answer, error;
    if (!er::rpc::SendRequestByRpc(peer.endpointId, "bench.echo", input, answer, error, encoded,
                                   er::rpc::RpcCallBinding{v1, nullptr, {}})) {
      state.SkipWithError("not processed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048);
}

void BM_RawRpcCall(benchmark::State& state) {
  std::vector<std::uint8_t> payload(1024, 0x5A);
  for (auto _ : state) {
    if (!kvn::bench::call_echo(raw_binding, payload)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048);
}

BENCHMARK(BM_EndpointRequestV5);
BENCHMARK(BM_EndpointRequestV1);
BENCHMARK(BM_RawRpcCall);

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "One 1 KiB request between endpoints of two processes, through the endpoint\n"
                                        "layer's two interfaces and the raw RPC call.");
  static const kvn::bench::own_machine machine;
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    run_server(ready[1]);
  }
  ::close(ready[1]);
  int status = -1;
  if (::read(ready[0], &status, sizeof status) != sizeof status || status != 0) {
    std::fprintf(stderr, "the server did not start (%d)\n", status);
    return 1;
  }
  mine = std::dynamic_pointer_cast<er::rpc::impl::RpcEndpoint>(er::rpc::AcquireRpcModule()->CreateEndpoint(
      {L"endpointRequestBenchClient", er::rpc::Plain, GUID{}}, er::rpc::NoRpcEndpointFlags, 0, 0,
      [](DWORD) { return true; }, {}));
  RPC_WSTR text = nullptr;
  RpcStringBindingComposeW(nullptr, const_cast<wchar_t*>(L"ncalrpc"), nullptr, const_cast<wchar_t*>(raw_endpoint),
                           nullptr, &text);
  RpcBindingFromStringBindingW(text, &raw_binding);
  RpcStringFreeW(&text);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  RpcBindingFree(&raw_binding);
  mine.reset();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
