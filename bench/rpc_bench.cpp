// The round trip of one synchronous RPC call with an [in] byte array and an [out] byte
// array of the same size (0 B, 1 KiB, 64 KiB) to a server in another process, against a
// plain Unix-socket echo of the same payload between the same two processes. Goal: the
// call within 3 times the echo. The same call started asynchronously (its reply read by
// the connection's reader thread, its completion waited for on an event) shows what the
// asynchronous path adds. The program forks its server before the benchmarks
// start and runs both in a machine folder of its own.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "bench/rpc_echo_interface.h"
#include "platform/base/handle_table.h"
#include "platform/rpc/rpc.h"

namespace {


const wchar_t* const endpoint = L"[rpcBench]";
std::string echo_path;
RPC_BINDING_HANDLE binding = nullptr;
int echo_fd = -1;

bool read_all(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t r = ::write(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void echo_connection(int fd) {
  std::vector<char> buffer;
  for (;;) {
    std::uint32_t n = 0;
    if (!read_all(fd, &n, 4)) break;
    buffer.resize(n);
    if (!read_all(fd, buffer.data(), n) || !write_all(fd, &n, 4) || !write_all(fd, buffer.data(), n)) break;
  }
  ::close(fd);
}

[[noreturn]] void run_server(int ready_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  RPC_STATUS st = kvn::bench::serve_echo(endpoint);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", echo_path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) st = -1;
  write_all(ready_fd, &st, sizeof st);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(echo_connection, fd).detach();
  }
}

void BM_RpcCall(benchmark::State& state) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    if (!kvn::bench::call_echo(binding, payload)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

// The same call started asynchronously and waited for on an event.
void BM_RpcAsyncCall(benchmark::State& state) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) {
    if (!kvn::bench::call_echo_async(binding, payload, event)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  CloseHandle(event);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_UnixSocketEcho(benchmark::State& state) {
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::vector<char> back(payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (auto _ : state) {
    std::uint32_t m = 0;
    if (!write_all(echo_fd, &n, 4) || !write_all(echo_fd, payload.data(), n) || !read_all(echo_fd, &m, 4) ||
        !read_all(echo_fd, back.data(), m)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

BENCHMARK(BM_RpcCall)->Arg(0)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RpcAsyncCall)->Arg(0)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_UnixSocketEcho)->Arg(0)->Arg(1024)->Arg(64 * 1024);

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "The round trip of one RPC call to a server of another process, beside a\n"
                                        "Unix-socket echo of the same payload.");
  static const kvn::bench::own_machine machine;
  echo_path = machine.folder() + "/echo.sock";
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    run_server(ready[1]);
  }
  ::close(ready[1]);
  RPC_STATUS st = -1;
  if (!read_all(ready[0], &st, sizeof st) || st != RPC_S_OK) {
    std::fprintf(stderr, "the server did not start (%d)\n", static_cast<int>(st));
    return 1;
  }
  RPC_WSTR text = nullptr;
  RpcStringBindingComposeW(nullptr, const_cast<wchar_t*>(L"ncalrpc"), nullptr, const_cast<wchar_t*>(endpoint), nullptr,
                           &text);
  RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  echo_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", echo_path.c_str());
  if (::connect(echo_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  RpcBindingFree(&binding);
  ::close(echo_fd);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
