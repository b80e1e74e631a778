#include "platform/pipes/named_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/detail/server_name_lock.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/pipes/pipe_endpoint.h"
#include "platform/pipes/pipe_name.h"
#include "platform/pipes/session.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

std::shared_ptr<pipe_end> end_of(HANDLE handle) { return handle_table::instance().get_as<pipe_end>(handle); }

HANDLE make_server(const wchar_t* name, DWORD instances = 1, DWORD flags = 0) {
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | flags, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                          instances, 4096, 4096, 0, nullptr);
}

// The address of a pipe's socket file, reached through the held machine folder.
sockaddr_un socket_address(const pipe_name& name, socklen_t* length) {
  const std::string path = machine::current().held_path("pipes/" + name.socket_file());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

std::string read_exactly(const std::shared_ptr<pipe_end>& end, std::size_t count) {
  std::string text;
  while (text.size() < count) {
    char buffer[64];
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, count - text.size()));
    if (end->read(buffer, want, &got) != ERROR_SUCCESS) break;
    text.append(buffer, got);
  }
  return text;
}

TEST(PipeName, FoldsCaseAndNamesItsFilesByKey) {
  auto a = pipe_name::parse(L"\\\\.\\pipe\\Tray_Pipe");
  auto b = pipe_name::parse(L"\\\\.\\PIPE\\tray_pipe");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key(), b->key());
  EXPECT_EQ(a->name(), L"Tray_Pipe");
  EXPECT_NE(a->key(), pipe_name::parse(L"\\\\.\\pipe\\tray_pipe2")->key());
  EXPECT_EQ(a->socket_file(), a->key() + ".sock");
  EXPECT_EQ(a->lock_file(), a->key() + ".lock");
  for (const wchar_t* bad : {L"", L"\\\\.\\pipe\\", L"C:\\pipe\\x", L"\\\\.\\pip\\x"})
    EXPECT_FALSE(pipe_name::parse(bad)) << "name " << std::string(bad, bad + wcslen(bad));
}

// A served pipe is a socket file beside its record and its lock file in pipes/: the
// owner's alone on a machine no other account may use; all of them go with the server.
TEST(NamedPipe, ServerIsRecordedAndReachedCaseInsensitively) {
  HANDLE server = make_server(L"\\\\.\\pipe\\Recorded");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::string record = pipe_name::parse(L"\\\\.\\pipe\\recorded")->record_path();
  EXPECT_TRUE(std::filesystem::exists(record));
  struct stat socket_file{};
  ASSERT_EQ(::lstat((record + ".sock").c_str(), &socket_file), 0);
  EXPECT_TRUE(S_ISSOCK(socket_file.st_mode));
  if ((machine::current().folder_mode() & (S_IWGRP | S_IWOTH)) == 0) { EXPECT_EQ(socket_file.st_mode & 07777, 0600u); }
  EXPECT_EQ(socket_file.st_uid, machine::current().owner_uid());
  EXPECT_TRUE(std::filesystem::exists(record + ".lock"));
  HANDLE client = open_pipe_client(L"\\\\.\\PIPE\\RECORDED");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  CloseHandle(client);
  CloseHandle(server);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(record + ".sock"));
  EXPECT_FALSE(std::filesystem::exists(record + ".lock"));
}

TEST(NamedPipe, CreationAndOpenErrors) {
  HANDLE server = make_server(L"\\\\.\\pipe\\errors");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    HANDLE (*call)();
    DWORD error;
  };
  const Case cases[] = {
      {"second instance of a one-instance pipe", [] { return make_server(L"\\\\.\\pipe\\ERRORS"); }, ERROR_PIPE_BUSY},
      {"first instance asked for an existing name",
       [] { return make_server(L"\\\\.\\pipe\\errors", 2, FILE_FLAG_FIRST_PIPE_INSTANCE); }, ERROR_ACCESS_DENIED},
      {"name outside the pipe namespace", [] { return make_server(L"C:\\temp\\p"); }, ERROR_INVALID_NAME},
      {"zero instances", [] { return make_server(L"\\\\.\\pipe\\zero", 0); }, ERROR_INVALID_PARAMETER},
      {"message mode",
       [] {
         return CreateNamedPipeW(L"\\\\.\\pipe\\msg", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr);
       },
       ERROR_NOT_SUPPORTED},
      {"open without a server", [] { return open_pipe_client(L"\\\\.\\pipe\\nobody"); }, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  HANDLE first = open_pipe_client(L"\\\\.\\pipe\\errors");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open_pipe_client(L"\\\\.\\pipe\\errors"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(first);
  CloseHandle(server);
}

TEST(NamedPipe, UnlimitedInstancesServeSeveralClients) {
  HANDLE a = make_server(L"\\\\.\\pipe\\many", PIPE_UNLIMITED_INSTANCES);
  HANDLE b = make_server(L"\\\\.\\pipe\\many", PIPE_UNLIMITED_INSTANCES);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  HANDLE c1 = open_pipe_client(L"\\\\.\\pipe\\many");
  HANDLE c2 = open_pipe_client(L"\\\\.\\pipe\\many");
  EXPECT_NE(c1, INVALID_HANDLE_VALUE);
  EXPECT_NE(c2, INVALID_HANDLE_VALUE);
  for (HANDLE h : {c1, c2, a, b}) CloseHandle(h);
}

TEST(NamedPipe, ConnectBlocksUntilAClientArrivesAndCloseEndsIt) {
  HANDLE server = make_server(L"\\\\.\\pipe\\blocking");
  std::atomic<bool> connected{false};
  // Whether the client arrives before or during the call, the instance ends up connected.
  std::thread listener(
      [&] { connected = ConnectNamedPipe(server, nullptr) != 0 || GetLastError() == ERROR_PIPE_CONNECTED; });
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\blocking");
  listener.join();
  EXPECT_TRUE(connected);
  CloseHandle(client);
  ASSERT_TRUE(DisconnectNamedPipe(server));

  DWORD error = 0;
  std::thread waiter([&] {
    ConnectNamedPipe(server, nullptr);
    error = GetLastError();
  });
  // The waiter may or may not be blocked yet: closing ends the wait either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CloseHandle(server);
  waiter.join();
  // Blocked when the handle closed, or too late to find it.
  EXPECT_TRUE(error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE) << error;
}

TEST(NamedPipe, BytesFlowBothWaysAndPeerLossIsReported) {
  HANDLE server = make_server(L"\\\\.\\pipe\\bytes");
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\bytes");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  auto s = end_of(server);
  auto c = end_of(client);
  const std::string big(200000, 'x');  // more than any socket buffer holds at once
  std::thread writer([&] {
    DWORD written = 0;
    EXPECT_EQ(c->write(big.data(), static_cast<DWORD>(big.size()), &written), ERROR_SUCCESS);
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(c->flush(), ERROR_SUCCESS);  // returns once everything was read
  });
  EXPECT_EQ(read_exactly(s, big.size()), big);
  writer.join();

  DWORD n = 0;
  EXPECT_EQ(s->write("ok", 2, &n), ERROR_SUCCESS);
  EXPECT_EQ(read_exactly(c, 2), "ok");
  CloseHandle(client);
  char byte;
  EXPECT_EQ(s->read(&byte, 1, &n), ERROR_BROKEN_PIPE);
  EXPECT_EQ(s->write("x", 1, &n), ERROR_NO_DATA);
  EXPECT_EQ(s->flush(), ERROR_BROKEN_PIPE);
  DisconnectNamedPipe(server);
  EXPECT_EQ(s->read(&byte, 1, &n), ERROR_PIPE_LISTENING);
  CloseHandle(server);
}

// A client tells the server's DisconnectNamedPipe from its CloseHandle: after a
// disconnect its ReadFile (one blocked at the time too), WriteFile and PeekNamedPipe
// answer 233 and what it had not read is gone; after a close it reads what was left, then
// 109 (232 for a write).
TEST(NamedPipe, AClientTellsTheServersDisconnectFromItsClose) {
  struct Case {
    const char* what;
    bool disconnect;
    DWORD read_error, write_error;
  };
  const Case cases[] = {
      {"disconnect", true, ERROR_PIPE_NOT_CONNECTED, ERROR_PIPE_NOT_CONNECTED},
      {"close", false, ERROR_BROKEN_PIPE, ERROR_NO_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HANDLE server = make_server(L"\\\\.\\pipe\\disconnect-or-close");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = open_pipe_client(L"\\\\.\\pipe\\disconnect-or-close");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    HANDLE reader_client = client;
    DWORD n = 0;
    char buffer[16] = {};
    // A read blocked in the client (or begun just after) when the server goes.
    std::promise<std::pair<BOOL, DWORD>> blocked;
    std::thread reader([&] {
      DWORD got = 0;
      char byte;
      const BOOL ok = ReadFile(reader_client, &byte, 1, &got, nullptr);
      blocked.set_value({ok, ok ? 0 : GetLastError()});
    });
    auto blocked_result = blocked.get_future();
    ASSERT_TRUE(WriteFile(server, "a", 1, &n, nullptr));
    ASSERT_EQ(blocked_result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(blocked_result.get().first) << "the first byte is read";
    reader.join();
    ASSERT_TRUE(WriteFile(server, "unread", 6, &n, nullptr));
    std::promise<std::pair<BOOL, DWORD>> second;
    auto second_result = second.get_future();
    std::thread reader_after([&] {
      // Reads "unread" (or, after a disconnect, nothing) and then blocks or fails.
      DWORD got = 0;
      char text[6];
      BOOL ok = ReadFile(reader_client, text, sizeof text, &got, nullptr);
      if (ok) ok = ReadFile(reader_client, text, 1, &got, nullptr);
      second.set_value({ok, ok ? 0 : GetLastError()});
    });
    if (c.disconnect) {
      ASSERT_TRUE(DisconnectNamedPipe(server));
    } else {
      ASSERT_TRUE(CloseHandle(server));
    }
    ASSERT_EQ(second_result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    reader_after.join();
    const auto [second_ok, second_error] = second_result.get();
    EXPECT_FALSE(second_ok);
    // A disconnect that came before the first of the two reads leaves "unread" unread.
    EXPECT_EQ(second_error, c.read_error);

    SetLastError(0);
    EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), c.read_error);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(client, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), c.write_error);
    DWORD copied = 7, available = 7, left = 7;
    SetLastError(0);
    EXPECT_FALSE(PeekNamedPipe(client, buffer, sizeof buffer, &copied, &available, &left));
    EXPECT_EQ(GetLastError(), c.read_error);
    CloseHandle(client);
    if (c.disconnect) CloseHandle(server);
  }
}

// What is there, seen without taking it, on both ends.
TEST(NamedPipe, PeekNamedPipeCountsAndCopiesWithoutTaking) {
  HANDLE server = make_server(L"\\\\.\\pipe\\peeked");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  DWORD copied = 7, available = 7, left = 7;
  char buffer[16] = {};
  EXPECT_FALSE(PeekNamedPipe(server, buffer, sizeof buffer, &copied, &available, &left));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\peeked");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(PeekNamedPipe(client, buffer, sizeof buffer, &copied, &available, &left));
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(available, 0u);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(server, "hello", 5, &n, nullptr));
  ASSERT_TRUE(WriteFile(client, "back", 4, &n, nullptr));
  EXPECT_TRUE(PeekNamedPipe(client, buffer, 3, &copied, &available, &left));
  EXPECT_EQ(std::string(buffer, copied), "hel");
  EXPECT_EQ(available, 5u);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(PeekNamedPipe(server, nullptr, 0, &copied, &available, nullptr));
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(available, 4u);
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "hello");
  EXPECT_FALSE(PeekNamedPipe(reinterpret_cast<HANDLE>(0x7ff12344), buffer, 1, &copied, &available, &left));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(client);
  CloseHandle(server);
}

TEST(NamedPipe, CancelAndCloseWakeABlockedRead) {
  HANDLE server = make_server(L"\\\\.\\pipe\\cancel");
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\cancel");
  auto s = end_of(server);
  for (bool by_close : {false, true}) {
    DWORD result = 0;
    std::atomic<bool> started{false};
    std::thread reader([&] {
      char byte;
      DWORD got;
      started = true;
      result = s->read(&byte, 1, &got);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (by_close) {
      CloseHandle(server);
    } else {
      s->cancel_io();  // returns only after the blocked read has left
    }
    reader.join();
    EXPECT_EQ(result, ERROR_OPERATION_ABORTED) << (by_close ? "close" : "cancel");
    if (!by_close) {  // a cancel ends only the calls of its moment
      DWORD n = 0;
      ASSERT_EQ(end_of(client)->write("y", 1, &n), ERROR_SUCCESS);
      char byte;
      EXPECT_EQ(s->read(&byte, 1, &n), ERROR_SUCCESS);
    }
  }
  CloseHandle(client);
}

TEST(NamedPipe, WaitNamedPipeWaitsForAFreeInstance) {
  EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\absent", 1000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The server's default wait, what NMPWAIT_USE_DEFAULT_WAIT takes, only bounds a hang:
  // the free instance's answer may come late on a busy machine.
  HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\waiting", PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 60000, nullptr);
  EXPECT_TRUE(WaitNamedPipeW(L"\\\\.\\pipe\\waiting", NMPWAIT_USE_DEFAULT_WAIT));
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\waiting");
  EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\waiting", 100));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  // The instance listens again once its server connects it anew; closing it ends that.
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CloseHandle(client);
    DisconnectNamedPipe(server);
    ConnectNamedPipe(server, nullptr);
  });
  EXPECT_TRUE(WaitNamedPipeW(L"\\\\.\\pipe\\waiting", NMPWAIT_WAIT_FOREVER));
  CloseHandle(server);
  freer.join();
}

// A disconnected instance takes no client until its server connects it again: an open
// answers 231 and a waiter waits; ConnectNamedPipe wakes the waiter, whose open is then
// served by that instance. An instance made and not yet connected listens.
TEST(NamedPipe, ADisconnectedInstanceListensAgainOnlyAtItsNextConnect) {
  const wchar_t* name = L"\\\\.\\pipe\\reconnected";
  HANDLE server = make_server(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WaitNamedPipeW(name, 60000)) << "a new instance listens";
  HANDLE first = open_pipe_client(name);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(DisconnectNamedPipe(server));
  CloseHandle(first);
  EXPECT_EQ(open_pipe_client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_FALSE(WaitNamedPipeW(name, 100));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  BOOL waited = FALSE;
  HANDLE second = INVALID_HANDLE_VALUE;
  std::thread client([&] {
    waited = WaitNamedPipeW(name, 60000);
    second = open_pipe_client(name);
    DWORD n = 0;
    if (second != INVALID_HANDLE_VALUE) end_of(second)->write("s", 1, &n);
  });
  EXPECT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
  EXPECT_EQ(read_exactly(end_of(server), 1), "s");
  client.join();
  EXPECT_TRUE(waited);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
  CloseHandle(server);
}

// A server serves one instance at a time: made, connected, a byte read and written back,
// flushed, disconnected and closed, and the next made. Its client opens, writes a byte
// and reads the answer, and waits with WaitNamedPipeW when the open answers 231 (2 while
// no instance exists). Every open that succeeds is served by the server: no write meets
// a closed instance (232), no read a broken pipe (109); every wait returns.
TEST(NamedPipe, OneInstanceAtATimeServesEveryClientThatOpens) {
  const wchar_t* name = L"\\\\.\\pipe\\one-at-a-time";
  constexpr int kExchanges = 2000;
  constexpr char kLast = 'q';
  // Shared with the server thread, which outlives the row if it never hears the last byte.
  struct server_state {
    std::atomic<int> served{0};
    std::atomic<DWORD> error{0};
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  };
  auto state = std::make_shared<server_state>();
  std::thread server([state, name] {
    for (bool last = false; !last;) {
      HANDLE instance = make_server(name);
      if (instance == INVALID_HANDLE_VALUE) {
        state->error = GetLastError();
        break;
      }
      char byte = 0;
      DWORD n = 0;
      if ((ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) &&
          ReadFile(instance, &byte, 1, &n, nullptr) && n == 1 && WriteFile(instance, &byte, 1, &n, nullptr)) {
        FlushFileBuffers(instance);
        last = byte == kLast;
        ++state->served;
      }
      DisconnectNamedPipe(instance);
      CloseHandle(instance);
    }
    SetEvent(state->done);
  });

  int opened = 0, busy = 0, absent = 0;
  std::vector<std::string> faults;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int exchange = 0; exchange <= kExchanges && std::chrono::steady_clock::now() < until &&
                         WaitForSingleObject(state->done, 0) == WAIT_TIMEOUT;) {
    const char sent = exchange == kExchanges ? kLast : static_cast<char>('a' + exchange % 16);
    HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) {
        ++absent;  // between two instances
        std::this_thread::yield();
        continue;
      }
      if (error != ERROR_PIPE_BUSY) {
        faults.push_back("open: " + std::to_string(error));
        break;
      }
      ++busy;
      // The instance listens again, or goes and the next one is made: either way the wait
      // returns long before its limit.
      if (!WaitNamedPipeW(name, 60000) && GetLastError() != ERROR_FILE_NOT_FOUND)
        faults.push_back("wait after 231: " + std::to_string(GetLastError()));
      continue;
    }
    ++opened;
    char answer = 0;
    DWORD n = 0;
    bool answered = false;
    if (!WriteFile(client, &sent, 1, &n, nullptr)) {
      faults.push_back("write: " + std::to_string(GetLastError()));
    } else if (!ReadFile(client, &answer, 1, &n, nullptr) || n != 1) {
      faults.push_back("read: " + std::to_string(GetLastError()));
    } else if (answer != sent) {
      faults.push_back("answered another byte");
    } else {
      answered = true;
    }
    CloseHandle(client);
    if (answered || sent != kLast) ++exchange;  // the server stops only once it hears the last
  }
  const bool ended = WaitForSingleObject(state->done, 60000) == WAIT_OBJECT_0;
  if (ended) {
    server.join();
    CloseHandle(state->done);
  } else {
    server.detach();  // blocked in a connect no client ends: the row fails below
  }
  EXPECT_TRUE(ended) << "the server never heard the last byte";
  EXPECT_EQ(state->error.load(), 0u);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults among " << opened << " opens, the first " << faults.front();
  EXPECT_EQ(state->served.load(), opened) << busy << " opens answered 231, " << absent << " answered 2";
}

// A listener that stopped taking connections, its queue full: opening, waiting for and
// asking who serves the pipe end within their limits instead of hanging in connect.
TEST(NamedPipe, AListenerWithAFullQueueMakesNoCallerHang) {
  auto name = pipe_name::parse(L"\\\\.\\pipe\\stuck");
  socklen_t length = 0;
  sockaddr_un addr = socket_address(*name, &length);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";

  struct outcome {
    HANDLE client = INVALID_HANDLE_VALUE;
    DWORD open_error = 0;
    BOOL waited = TRUE;
    DWORD wait_error = 0;
    BOOL served = TRUE;
  };
  auto result = std::async(std::launch::async, [] {
    outcome o;
    o.client = open_pipe_client(L"\\\\.\\pipe\\stuck");
    o.open_error = GetLastError();
    o.waited = WaitNamedPipeW(L"\\\\.\\pipe\\stuck", 200);
    o.wait_error = GetLastError();
    ULONG pid = 0;
    o.served = pipe_serving_process(L"\\\\.\\pipe\\stuck", &pid);
    return o;
  });
  const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(listener);  // frees a hung caller, so that a failure ends the test
  ::unlink((name->record_path() + ".sock").c_str());
  for (int fd : queued) ::close(fd);
  ASSERT_TRUE(ended) << "a caller hung on the stuck listener";
  const outcome o = result.get();
  EXPECT_EQ(o.client, INVALID_HANDLE_VALUE);
  EXPECT_EQ(o.open_error, ERROR_PIPE_BUSY);
  EXPECT_FALSE(o.waited);
  EXPECT_EQ(o.wait_error, ERROR_SEM_TIMEOUT);
  EXPECT_FALSE(o.served);
}

// Serves one pipe; says "ready", then answers each connection's client pid question.
KVN_TEST_CHILD(pipe_client_in_session) {
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\cross");
  if (client == INVALID_HANDLE_VALUE) return 1;
  DWORD n = 0;
  end_of(client)->write("hi", 2, &n);
  end_of(client)->flush();
  ::kvn::testing::child_hear();
  CloseHandle(client);
  return 0;
}

TEST(NamedPipe, ClientProcessAndSessionComeFromTheConnection) {
  HANDLE server = make_server(L"\\\\.\\pipe\\cross");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  setenv("KVN_SESSION_ID", "3", 1);
  auto child = ::kvn::testing::child_process::start("pipe_client_in_session");
  unsetenv("KVN_SESSION_ID");
  ConnectNamedPipe(server, nullptr);
  EXPECT_EQ(read_exactly(end_of(server), 2), "hi");
  ULONG pid = 0;
  ULONG session = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(child.pid()));
  ASSERT_TRUE(GetNamedPipeClientSessionId(server, &session));
  EXPECT_EQ(session, 3u);
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
  DisconnectNamedPipe(server);
  EXPECT_FALSE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  CloseHandle(server);
}

// Serves "\\.\pipe\served" in its session: says "serving", then stays until told.
KVN_TEST_CHILD(pipe_server_in_session) {
  HANDLE server = make_server(L"\\\\.\\pipe\\served");
  if (server == INVALID_HANDLE_VALUE) return 1;
  ::kvn::testing::child_say("serving");
  ::kvn::testing::child_hear();
  CloseHandle(server);
  return 0;
}

TEST(NamedPipe, ClientLearnsWhoServesThePipe) {
  setenv("KVN_SESSION_ID", "6", 1);
  auto child = ::kvn::testing::child_process::start("pipe_server_in_session");
  unsetenv("KVN_SESSION_ID");
  ASSERT_EQ(child.read_line(), "serving");
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\served");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ULONG pid = 0;
  ULONG session = 0;
  ASSERT_TRUE(GetNamedPipeServerProcessId(client, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(child.pid()));
  ASSERT_TRUE(GetNamedPipeServerSessionId(client, &session));
  EXPECT_EQ(session, 6u);
  // The server end names its own process.
  HANDLE own = make_server(L"\\\\.\\pipe\\own");
  ULONG own_session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own_session));
  ASSERT_TRUE(GetNamedPipeServerProcessId(own, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
  ASSERT_TRUE(GetNamedPipeServerSessionId(own, &session));
  EXPECT_EQ(session, own_session);
  EXPECT_FALSE(GetNamedPipeServerProcessId(nullptr, &pid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(own);
  // Once the server has ended, its session can't be told.
  child.write_line("bye");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(GetNamedPipeServerSessionId(client, &session));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  CloseHandle(client);
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// argv[1] "wait" or "silent": opens 400 raw connections to "\\.\pipe\crowded", each asking
// to wait for a free instance or saying nothing; says "answered <n>" once each waiter got its
// answer or 3 s passed (silent ones: "connected"); stays until told.
KVN_TEST_CHILD(crowding_peer) {
  const bool waiters = std::string(argv[1]) == "wait";
  auto name = pipe_name::parse(L"\\\\.\\pipe\\crowded");
  socklen_t length = 0;
  sockaddr_un addr = socket_address(*name, &length);
  std::vector<int> fds;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) return 1;
    if (waiters) ::send(fd, "W", 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  if (waiters) {
    int answered = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, answered == 0 ? 3000 : 10) == 1) ++answered;
    }
    ::kvn::testing::child_say("answered " + std::to_string(answered));
  } else {
    ::kvn::testing::child_say("connected");
  }
  ::kvn::testing::child_hear();
  for (int fd : fds) ::close(fd);
  return 0;
}

TEST(NamedPipe, WaitersAndSilentConnectionsHoldNoDescriptorsOfTheServer) {
  HANDLE server = make_server(L"\\\\.\\pipe\\crowded");
  HANDLE client = open_pipe_client(L"\\\\.\\pipe\\crowded");  // every instance busy
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const int before = open_descriptors();
  for (const char* kind : {"wait", "silent"}) {
    auto peer = ::kvn::testing::child_process::start("crowding_peer", {kind});
    auto said = peer.read_line();
    ASSERT_TRUE(said) << kind;
    if (std::string(kind) == "wait") {
      EXPECT_EQ(*said, "answered 400") << "a busy pipe answers a waiter at once";
    }
    EXPECT_LE(open_descriptors(), before + 40) << kind;
    peer.write_line("bye");
    EXPECT_EQ(peer.wait(), 0);
  }
  // Waiting still works: a waiter sleeps until an instance is free.
  EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\crowded", 100));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseHandle(client);
    DisconnectNamedPipe(server);
    ConnectNamedPipe(server, nullptr);
  });
  EXPECT_TRUE(WaitNamedPipeW(L"\\\\.\\pipe\\crowded", 20000));
  CloseHandle(server);
  freer.join();
  EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\crowded", 1000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Threads of one process each making an instance of one name and closing it: a create
// never takes the process's own closing instance for another server's (it waits for
// that close to let go of the name, or joins the name), so none answers 231 or fails
// otherwise; and once every instance's CloseHandle returned, the name is free.
TEST(NamedPipe, ThreadsMakingAndClosingInstancesOfOneNameNeverAnswerBusy) {
  constexpr const wchar_t* name = L"\\\\.\\pipe\\MadeAndClosed";
  constexpr int kThreads = 2, kTimes = 1000;
  std::atomic<int> failed{0};
  std::atomic<DWORD> first{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.emplace_back([&] {
      for (int i = 0; i < kTimes; ++i) {
        HANDLE instance = make_server(name, PIPE_UNLIMITED_INSTANCES);
        if (instance == INVALID_HANDLE_VALUE) {
          DWORD none = 0;
          first.compare_exchange_strong(none, GetLastError());
          ++failed;
          continue;
        }
        CloseHandle(instance);
      }
    });
  }
  for (auto& maker : makers) maker.join();
  EXPECT_EQ(failed.load(), 0) << "the first failure answered " << first.load();
  EXPECT_EQ(open_pipe_client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE first_instance = make_server(name, 1, FILE_FLAG_FIRST_PIPE_INSTANCE);
  EXPECT_NE(first_instance, INVALID_HANDLE_VALUE) << GetLastError();
  if (first_instance != INVALID_HANDLE_VALUE) CloseHandle(first_instance);
}

// argv[1] a pipe name, argv[2] milliseconds: opens the pipe with CreateFileW again and
// again for that long (closing what it opened) and says "absent <n> opened <m>", n the
// opens answered 2.
KVN_TEST_CHILD(pipe_opener) {
  const std::wstring name(argv[1], argv[1] + std::strlen(argv[1]));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
  int absent = 0, opened = 0;
  while (std::chrono::steady_clock::now() < until) {
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) {
      ++opened;
      CloseHandle(client);
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      ++absent;
    }
  }
  ::kvn::testing::child_say("absent " + std::to_string(absent) + " opened " + std::to_string(opened));
  return 0;
}

// One instance of a name stays open (connected to a first client) throughout, while two
// threads make and close other instances of it (never connecting them) and clients open
// the name, in this process and in another: an instance closed while a client's
// connection is handed to it passes the client to another listening instance or answers
// busy, so no open answers 2 while an instance exists.
TEST(NamedPipe, OpensWhileOtherInstancesComeAndGoNeverAnswerNotFound) {
  constexpr const wchar_t* name = L"\\\\.\\pipe\\ComingAndGoing";
  constexpr int kMilliseconds = 3000;
  HANDLE lasting = make_server(name, PIPE_UNLIMITED_INSTANCES);
  ASSERT_NE(lasting, INVALID_HANDLE_VALUE);
  HANDLE first = open_pipe_client(name);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        HANDLE instance = make_server(name, PIPE_UNLIMITED_INSTANCES);
        if (instance == INVALID_HANDLE_VALUE) continue;
        ++made;
        CloseHandle(instance);
      }
    });
  }
  auto other = ::kvn::testing::child_process::start("pipe_opener", {"\\\\.\\pipe\\ComingAndGoing",
                                                                   std::to_string(kMilliseconds)});
  std::atomic<int> absent{0}, opened{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMilliseconds);
      while (std::chrono::steady_clock::now() < until) {
        HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) {
          ++opened;
          CloseHandle(client);
        } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
          ++absent;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  const auto said = other.read_line_unless_hung(std::chrono::seconds(60));
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(absent.load(), 0) << "in this process, among " << opened.load() << " opens, " << made.load()
                              << " instances made and closed";
  ASSERT_TRUE(said);
  EXPECT_EQ(said->rfind("absent 0 ", 0), 0u) << "in another process: " << *said;
  CloseHandle(first);
  CloseHandle(lasting);
}

// The connection of the client that the hook below holds silent.
std::atomic<int> g_held_connection{-1};
std::atomic<bool> g_hold_pushes_out{false};
std::vector<int> g_crowd;

// Holds a client silent until the listener has let its connection go: by connecting
// more silent connections than the listener keeps (the oldest, this client's, is pushed
// out), or by waiting past the listener's limit for a first byte. Only its first
// connection is held.
void hold_until_let_go(int connection) {
  int none = -1;
  if (!g_held_connection.compare_exchange_strong(none, connection)) return;
  if (g_hold_pushes_out) {
    auto name = pipe_name::parse(L"\\\\.\\pipe\\unheard");
    socklen_t length = 0;
    sockaddr_un addr = socket_address(*name, &length);
    for (int i = 0; i < 40; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
        g_crowd.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  // The listener answers (or, before, closes) the connection it lets go.
  pollfd answered{connection, POLLIN, 0};
  ::poll(&answered, 1, 60000);
}

// A client whose connection the listener lets go before it spoke (more than 32 silent
// connections waiting, or none of its bytes within 2 s) while every instance is busy
// hears 231 from CreateFileW, and its WaitNamedPipeW waits until its time-out, never 2.
TEST(NamedPipe, AClientLetGoBeforeItSpokeHearsBusy) {
  constexpr const wchar_t* name = L"\\\\.\\pipe\\unheard";
  HANDLE server = make_server(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE first = open_pipe_client(name);  // every instance busy
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    bool pushed_out;
    bool wait;
    DWORD error;
  };
  const Case cases[] = {
      {"open pushed out by newer silent connections", true, false, ERROR_PIPE_BUSY},
      {"wait pushed out by newer silent connections", true, true, ERROR_SEM_TIMEOUT},
      {"open silent past the limit", false, false, ERROR_PIPE_BUSY},
      {"wait silent past the limit", false, true, ERROR_SEM_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_held_connection = -1;
    g_hold_pushes_out = c.pushed_out;
    set_client_connected_hook_for_testing(hold_until_let_go);
    SetLastError(0);
    const bool succeeded = c.wait ? WaitNamedPipeW(name, 500) != FALSE : open_pipe_client(name) != INVALID_HANDLE_VALUE;
    const DWORD error = GetLastError();
    set_client_connected_hook_for_testing(nullptr);
    for (int fd : g_crowd) ::close(fd);
    g_crowd.clear();
    EXPECT_NE(g_held_connection.load(), -1) << "the hook held no connection";
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(error, c.error);
  }
  CloseHandle(first);
  CloseHandle(server);
}

// A duplicate of a connected end, its original closed (by CloseHandle, or by
// DuplicateHandle's DUPLICATE_CLOSE_SOURCE), keeps the connection: a ReadFile blocked on
// it gets what the peer writes after the close, and a write larger than the socket
// holds completes; the close of its last handle ends the connection for the peer.
TEST(NamedPipe, ADuplicatedEndLivesUntilItsLastHandleCloses) {
  struct Case {
    const char* what;
    bool server_end;
    bool close_source;
  };
  const Case cases[] = {
      {"client end, original closed", false, false},
      {"client end, DUPLICATE_CLOSE_SOURCE", false, true},
      {"server end, original closed", true, false},
      {"server end, DUPLICATE_CLOSE_SOURCE", true, true},
  };
  const std::string big(1 << 20, 'b');  // more than the socket holds
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const wchar_t* name = L"\\\\.\\pipe\\duplicated";
    HANDLE server = make_server(name, PIPE_UNLIMITED_INSTANCES);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = open_pipe_client(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    HANDLE original = c.server_end ? server : client;
    HANDLE peer = c.server_end ? client : server;
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | (c.close_source ? DUPLICATE_CLOSE_SOURCE : 0)));
    auto got = std::async(std::launch::async, [copy] {
      char buffer[16];
      DWORD n = 0;
      return ReadFile(copy, buffer, sizeof buffer, &n, nullptr) ? std::string(buffer, n)
                                                               : "error " + std::to_string(GetLastError());
    });
    if (!c.close_source) {
      EXPECT_TRUE(CloseHandle(original));
    }
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(peer, "after", 5, &n, nullptr)) << GetLastError();
    // (Not ready: the close of `copy` below ends the read.)
    if (got.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      EXPECT_EQ(got.get(), "after");
    } else {
      ADD_FAILURE() << "the read through the duplicate never returned";
    }

    auto written = std::async(std::launch::async, [&] {
      DWORD done = 0;
      return WriteFile(copy, big.data(), static_cast<DWORD>(big.size()), &done, nullptr) ? done : 0;
    });
    EXPECT_EQ(read_exactly(end_of(peer), big.size()).size(), big.size());
    if (written.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      EXPECT_EQ(written.get(), big.size());
    } else {
      ADD_FAILURE() << "the write through the duplicate never returned";
    }

    EXPECT_TRUE(CloseHandle(copy));
    char byte;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(peer, &byte, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE) << "the last close ends the connection";
    CloseHandle(peer);
  }
}

// A server end duplicated before any client connected, its original closed, keeps the
// instance's place at the listener: a client's open reaches it, and ConnectNamedPipe on
// the duplicate serves it.
TEST(NamedPipe, ConnectNamedPipeOnADuplicatedServerEndServesAClient) {
  const wchar_t* name = L"\\\\.\\pipe\\duplicated-listening";
  HANDLE original = make_server(name);
  ASSERT_NE(original, INVALID_HANDLE_VALUE);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  auto connected = std::async(std::launch::async, [&] {
    return ConnectNamedPipe(copy, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  });
  HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "the open answered " << GetLastError();
    CloseHandle(copy);  // ends the ConnectNamedPipe
    return;
  }
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(connected.get());
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(client, "q", 1, &n, nullptr));
  EXPECT_EQ(read_exactly(end_of(copy), 1), "q");
  CloseHandle(client);
  CloseHandle(copy);
  EXPECT_EQ(open_pipe_client(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "the last close ends the instance";
}

// The close of one handle of an end ends the ReadFile blocked through that handle (995, or
// 6 when it came too late to find it) and no call made through another handle.
TEST(NamedPipe, ClosingOneHandleEndsOnlyTheCallsMadeThroughIt) {
  const wchar_t* name = L"\\\\.\\pipe\\one-handle-closed";
  HANDLE server = make_server(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = open_pipe_client(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  auto read_through = [](HANDLE handle) {
    return std::async(std::launch::async, [handle] {
      char byte;
      DWORD n = 0;
      return ReadFile(handle, &byte, 1, &n, nullptr) ? DWORD{ERROR_SUCCESS} : GetLastError();
    });
  };
  auto through_copy = read_through(copy);
  auto through_original = read_through(client);
  ASSERT_TRUE(CloseHandle(client));
  ASSERT_EQ(through_original.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const DWORD ended = through_original.get();
  EXPECT_TRUE(ended == ERROR_OPERATION_ABORTED || ended == ERROR_INVALID_HANDLE) << ended;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(server, "z", 1, &n, nullptr));
  ASSERT_EQ(through_copy.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(through_copy.get(), static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(copy);
  CloseHandle(server);
}

// Held in the wait of a create for its own closing name by the hook below, a create of
// "\\.\pipe\held-create" leaves another name's create free to complete meanwhile.
struct other_create {
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  bool made = false;
};
std::shared_ptr<other_create> g_other_create;

void make_another_name_meanwhile(const pipe_name& name) {
  if (name.name() != L"held-create") return;
  auto state = g_other_create;
  // Detached: a create that waits for this one would hold the hook, and this create, forever.
  std::thread([state] {
    HANDLE made = make_server(L"\\\\.\\pipe\\created-meanwhile");
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    std::lock_guard guard(state->lock);
    state->done = true;
    state->made = made != INVALID_HANDLE_VALUE;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock guard(state->lock);
  state->done_cv.wait_for(guard, std::chrono::seconds(60), [&] { return state->done; });
}

TEST(NamedPipe, ACreateWaitingForItsOwnClosingNameHoldsNoOtherNamesCreate) {
  const wchar_t* name = L"\\\\.\\pipe\\held-create";
  HANDLE closed = make_server(name);
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  CloseHandle(closed);
  auto state = std::make_shared<other_create>();
  g_other_create = state;
  set_own_close_wait_hook_for_testing(make_another_name_meanwhile);
  HANDLE again = make_server(name);
  set_own_close_wait_hook_for_testing(nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  std::lock_guard guard(state->lock);
  EXPECT_TRUE(state->done) << "another name's create waited for this one";
  EXPECT_TRUE(state->made);
}

// The entries of pipes/ whose names begin with `prefix`.
std::vector<std::string> pipes_entries_named(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(machine::current().root() + "/pipes"))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().filename());
  return found;
}

// What put_at_the_served_name puts at g_served_at.
std::string g_served_at;
std::string g_put_there;

// Run as soon as a server's socket is bound at its temporary name: puts g_put_there at the
// pipe's own name, as another process could in between.
void put_at_the_served_name(const std::string&) {
  const char* at = g_served_at.c_str();
  if (g_put_there == "a link") {
    EXPECT_EQ(::symlink("/etc/passwd", at), 0);
  } else if (g_put_there == "a file") {
    EXPECT_EQ(::close(::open(at, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
  } else {
    EXPECT_EQ(::mkdir(at, 0755), 0);
    if (g_put_there == "a folder with an entry") {
      EXPECT_EQ(::close(::open((g_served_at + "/entry").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
    }
  }
}

// Whatever is put at a pipe's socket file's name after its server bound the socket (at a
// temporary name): a link or a file is replaced by the socket, an empty folder removed,
// and the pipe served; a folder with an entry stays, and the create answers 5 with one
// line naming it and whose it is. No temporary name is left, and a refused create lets
// the name go.
TEST(NamedPipe, AServersSocketIsPutAtItsNameOverWhatWasPutThereAfterItsBind) {
  struct Case {
    const char* put;
    bool served;
  };
  const Case cases[] = {{"a link", true}, {"a file", true}, {"an empty folder", true}, {"a folder with an entry", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.put);
    const std::wstring name = L"\\\\.\\pipe\\PutOver" + std::to_wstring(++n);
    g_served_at = machine::current().root() + "/pipes/" + pipe_name::parse(name)->socket_file();
    g_put_there = c.put;
    detail::set_server_socket_bound_hook_for_testing(&put_at_the_served_name);
    ::testing::internal::CaptureStderr();
    HANDLE server = make_server(name.c_str(), 1, FILE_FLAG_FIRST_PIPE_INSTANCE);
    const DWORD error = GetLastError();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    detail::set_server_socket_bound_hook_for_testing(nullptr);
    struct stat st{};
    if (c.served) {
      ASSERT_NE(server, INVALID_HANDLE_VALUE) << error << " " << lines;
      EXPECT_EQ(lines, "");
      ASSERT_EQ(::lstat(g_served_at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      HANDLE client = open_pipe_client(name.c_str());
      EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
      if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
      CloseHandle(server);
    } else {
      EXPECT_EQ(server, INVALID_HANDLE_VALUE);
      EXPECT_EQ(error, ERROR_ACCESS_DENIED);
      EXPECT_EQ(lines, "pipes: the socket file " + g_served_at + " is a folder of " + account_of(::geteuid()) +
                           " and can't be removed (it is not empty); the pipe " + as_one_line(to_utf8(name)) +
                           " is not served\n");
      std::filesystem::remove_all(g_served_at);
      server = make_server(name.c_str(), 1, FILE_FLAG_FIRST_PIPE_INSTANCE);
      EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
      if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    EXPECT_EQ(pipes_entries_named(".bound-"), std::vector<std::string>{});
  }
}

// Makes the first instance of "\\.\pipe\KilledAtItsBind", stopping as soon as its socket is
// bound at its temporary name: says "bound <path>" there and waits for a line; serves until
// a second line.
KVN_TEST_CHILD(pipe_server_stopped_at_its_bind) {
  detail::set_server_socket_bound_hook_for_testing([](const std::string& bound) {
    ::kvn::testing::child_say("bound " + bound);
    ::kvn::testing::child_hear();
  });
  HANDLE server = make_server(L"\\\\.\\pipe\\KilledAtItsBind", 1, FILE_FLAG_FIRST_PIPE_INSTANCE);
  ::kvn::testing::child_say(server != INVALID_HANDLE_VALUE ? "serving" : "not serving");
  ::kvn::testing::child_hear();
  if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  return 0;
}

// A server killed after binding its socket at its temporary name leaves that name behind
// (nothing is at the pipe's name): the owner's next fit removes it once no process holds
// the pipe's lock, and leaves it alone while its live server does.
TEST(NamedPipe, ASocketAServerWasKilledWithAtItsTemporaryNameIsRemovedByTheNextFit) {
  const std::string served = machine::current().root() + "/pipes/" +
                             pipe_name::parse(L"\\\\.\\pipe\\KilledAtItsBind")->socket_file();
  struct stat st{};
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "its server killed" : "its server alive");
    auto child = ::kvn::testing::child_process::start("pipe_server_stopped_at_its_bind");
    const std::string said = child.read_line_unless_hung(std::chrono::seconds(60)).value_or("nothing said");
    ASSERT_EQ(said.rfind("bound ", 0), 0u) << said;
    const std::string bound = said.substr(6);
    ASSERT_EQ(::lstat(bound.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    if (killed) {
      child.kill(SIGKILL);
      child.wait_for_unless_hung(std::chrono::seconds(60));
      EXPECT_NE(::lstat(served.c_str(), &st), 0);
      ASSERT_EQ(::lstat(bound.c_str(), &st), 0) << "a killed server's temporary name is left";
      fit_machine(machine::current());
      EXPECT_NE(::lstat(bound.c_str(), &st), 0) << "the fit left " << bound;
      HANDLE server = make_server(L"\\\\.\\pipe\\KilledAtItsBind", 1, FILE_FLAG_FIRST_PIPE_INSTANCE);
      EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
      if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    } else {
      fit_machine(machine::current());
      EXPECT_EQ(::lstat(bound.c_str(), &st), 0) << "the fit removed a live server's socket";
      child.write_line("go on");
      EXPECT_EQ(child.read_line_unless_hung(std::chrono::seconds(60)), "serving");
      EXPECT_EQ(::lstat(served.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      child.write_line("end");
      EXPECT_EQ(child.wait_for_unless_hung(std::chrono::seconds(60)), 0);
    }
    EXPECT_EQ(pipes_entries_named(".bound-"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kvn::platform
