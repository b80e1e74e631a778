// bInheritHandle as the calls that make handles take it, and what of an inheritable handle
// reaches a child: a file's and a named pipe's ends given as its standard handles; any
// other kind given to it is refused with an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/pipes/named_pipe.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "platform/system/file_mapping.h"
#include "platform/threads/thread.h"
#include "platform/tests/machine_programs.h"
#include "testing/child_process.h"

namespace {

// Writes "out:" and its first argument to its standard output.
KVN_TEST_CHILD(inheritance_writer) {
  const std::string text = std::string("out:") + (argc > 1 ? argv[1] : "");
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// Writes as many bytes as its first argument says to its standard output: exit code 0
// once all went.
KVN_TEST_CHILD(inheritance_bulk_writer) {
  std::size_t left = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  const std::string piece(65536, 'o');
  while (left > 0) {
    const std::size_t size = std::min(left, piece.size());
    if (std::fwrite(piece.data(), 1, size, stdout) != size) return 1;
    left -= size;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

SECURITY_ATTRIBUTES inherit_attributes(BOOL inherit) { return {sizeof(SECURITY_ATTRIBUTES), nullptr, inherit}; }

DWORD handle_flags(HANDLE handle) {
  DWORD flags = 0xFF;
  EXPECT_TRUE(GetHandleInformation(handle, &flags)) << GetLastError();
  return flags;
}

DWORD returns_at_once(LPVOID) { return 0; }

// Every call that makes a handle from SECURITY_ATTRIBUTES, and every Open call with its
// own bInheritHandle, gives the handle the inheritance asked for.
TEST(HandleInheritance, EveryCallThatMakesAHandleTakesTheFlagAsked) {
  const std::wstring file_path = L"C:\\inherit\\flag.dat";
  kvn::platform::tests::prepare_host_path(file_path);
  {
    HANDLE file = CreateFileW(file_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "data", 4, &written, nullptr));
    CloseHandle(file);
  }
  // Named objects the Open calls find.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"InheritFlagEvent");
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"InheritFlagMutex");
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, L"InheritFlagSemaphore");
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"InheritFlagMapping");
  std::vector<HANDLE> instances;  // of the pipe, which the clients connect to
  for (HANDLE made : {event, mutex, semaphore, mapping}) ASSERT_NE(made, nullptr);

  using maker = std::function<HANDLE(BOOL inherit)>;
  struct Case {
    const char* call;
    maker make;
  } cases[] = {
      {"CreateFileW (file)",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateFileW(file_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                            nullptr);
       }},
      {"CreateFileW (folder)",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateFileW(L"C:\\inherit", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
       }},
      {"CreateFileW (pipe client)",
       [&](BOOL inherit) {
         // Each client takes an instance of its own.
         instances.push_back(CreateNamedPipeW(L"\\\\.\\pipe\\inherit_flag", PIPE_ACCESS_DUPLEX, 0,
                                              PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
         auto sa = inherit_attributes(inherit);
         return CreateFileW(L"\\\\.\\pipe\\inherit_flag", GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0,
                            nullptr);
       }},
      {"CreateNamedPipeW",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateNamedPipeW(L"\\\\.\\pipe\\inherit_flag", PIPE_ACCESS_DUPLEX, 0, PIPE_UNLIMITED_INSTANCES, 0, 0,
                                 0, &sa);
       }},
      {"CreateEventW",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateEventW(&sa, TRUE, FALSE, nullptr);
       }},
      {"CreateEventExW",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateEventExW(&sa, L"InheritFlagEvent", 0, EVENT_ALL_ACCESS);
       }},
      {"OpenEventW", [&](BOOL inherit) { return OpenEventW(SYNCHRONIZE, inherit, L"InheritFlagEvent"); }},
      {"CreateMutexW",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateMutexW(&sa, FALSE, nullptr);
       }},
      {"CreateMutexExW",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateMutexExW(&sa, L"InheritFlagMutex", 0, MUTEX_ALL_ACCESS);
       }},
      {"OpenMutexW", [&](BOOL inherit) { return OpenMutexW(SYNCHRONIZE, inherit, L"InheritFlagMutex"); }},
      {"CreateSemaphoreW",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateSemaphoreW(&sa, 0, 1, L"InheritFlagSemaphore");
       }},
      {"OpenSemaphoreW", [&](BOOL inherit) { return OpenSemaphoreW(SYNCHRONIZE, inherit, L"InheritFlagSemaphore"); }},
      {"CreateFileMappingW (named)",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         return CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, L"InheritFlagMapping");
       }},
      {"CreateFileMappingW (file)",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         HANDLE file = CreateFileW(file_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
         HANDLE made = CreateFileMappingW(file, &sa, PAGE_READONLY, 0, 0, nullptr);
         CloseHandle(file);
         return made;
       }},
      {"OpenFileMappingW",
       [&](BOOL inherit) { return OpenFileMappingW(FILE_MAP_READ, inherit, L"InheritFlagMapping"); }},
      {"CreateThread",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         HANDLE thread = CreateThread(&sa, 0, &returns_at_once, nullptr, 0, nullptr);
         if (thread != nullptr) {
           EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
         }
         return thread;
       }},
      {"OpenThread",
       [&](BOOL inherit) { return OpenThread(SYNCHRONIZE, inherit, GetCurrentThreadId()); }},
      {"OpenProcess",
       [&](BOOL inherit) { return OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, inherit, GetCurrentProcessId()); }},
      {"RegCreateKeyExW",
       [&](BOOL inherit) {
         auto sa = inherit_attributes(inherit);
         HKEY key = nullptr;
         const LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\InheritFlag", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             &sa, &key, nullptr);
         return status == ERROR_SUCCESS ? reinterpret_cast<HANDLE>(key) : nullptr;
       }},
  };
  for (const Case& c : cases) {
    for (const BOOL inherit : {TRUE, FALSE}) {
      SCOPED_TRACE(std::string(c.call) + (inherit ? " inheritable" : " not inheritable"));
      HANDLE made = c.make(inherit);
      ASSERT_TRUE(made != nullptr && made != INVALID_HANDLE_VALUE) << GetLastError();
      EXPECT_EQ(handle_flags(made), inherit ? HANDLE_FLAG_INHERIT : 0u);
      CloseHandle(made);
    }
  }
  // Without attributes a handle is not inheritable.
  HANDLE plain = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(handle_flags(plain), 0u);
  CloseHandle(plain);
  for (HANDLE made : {event, mutex, semaphore, mapping}) CloseHandle(made);
  for (HANDLE instance : instances) CloseHandle(instance);
}

// The test binary at a Windows path, to run the writer from.
std::wstring writer_image() {
  const std::wstring path = L"C:\\Tools\\writer.exe";
  kvn::platform::tests::place_test_binary(path);
  return path;
}

// Starts the writer with `output` as its standard output (and `extra` in a handle list
// when given): the start's success, the error when it failed.
struct started_writer {
  BOOL started = FALSE;
  DWORD error = 0;
  PROCESS_INFORMATION info{};
  ~started_writer() {
    if (!started) return;
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
};

void start_writer(started_writer& writer, const std::string& word, HANDLE output, HANDLE listed = nullptr,
                  const wchar_t* body = L"inheritance_writer") {
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", body);
  std::wstring line = L"\"" + writer_image() + L"\" " + kvn::platform::from_utf8(word);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = output;
  DWORD flags = CREATE_NO_WINDOW;
  SIZE_T size = 0;
  std::string list_memory;
  HANDLE handles[2] = {output, listed};
  if (listed != nullptr) {
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    list_memory.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    EXPECT_TRUE(InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size));
    EXPECT_TRUE(UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                          sizeof handles, nullptr, nullptr));
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  writer.started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                  &startup.StartupInfo, &writer.info);
  writer.error = writer.started ? 0 : GetLastError();
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", nullptr);
}

// Everything read from a pipe end until its peer is gone.
std::string read_to_end(HANDLE pipe) {
  std::string out;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  return out;
}

// An inheritable file, a named pipe's client end and its server end given as a child's
// standard output receive what it writes, also once the program closed its own handle;
// the same handle made without inheritance gives the child the null device.
TEST(HandleInheritance, AFileAndANamedPipesEndsAsAStandardOutputGetTheChildsOutput) {
  enum class kind { file, pipe_client, pipe_server };
  struct Case {
    const char* name;
    kind what;
    BOOL inherit;
    const char* expected;
  } cases[] = {
      {"file", kind::file, TRUE, "out:file"},
      {"file", kind::file, FALSE, ""},
      {"pipe-client", kind::pipe_client, TRUE, "out:pipe-client"},
      {"pipe-client", kind::pipe_client, FALSE, ""},
      {"pipe-server", kind::pipe_server, TRUE, "out:pipe-server"},
      {"pipe-server", kind::pipe_server, FALSE, ""},
  };
  const std::wstring file_path = L"C:\\inherit\\output.txt";
  const std::string host = kvn::platform::tests::prepare_host_path(file_path);
  int round = 0;
  for (const Case& c : cases) {
    // A name of its own per case: the last case's listener may not be gone yet.
    const std::wstring pipe_name = L"\\\\.\\pipe\\inherit_output_" + std::to_wstring(++round);
    const wchar_t* pipe_path = pipe_name.c_str();
    SCOPED_TRACE(std::string(c.name) + (c.inherit ? " inheritable" : " not inheritable"));
    auto sa = inherit_attributes(c.inherit);
    std::string received;
    if (c.what == kind::file) {
      HANDLE file = CreateFileW(file_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      {
        started_writer writer;
        start_writer(writer, c.name, file);
        ASSERT_TRUE(writer.started) << writer.error;
        EXPECT_TRUE(CloseHandle(file));
      }
      std::ifstream in(host);
      std::stringstream text;
      text << in.rdbuf();
      received = text.str();
    } else {
      auto plain = inherit_attributes(FALSE);
      HANDLE server = CreateNamedPipeW(pipe_path, PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0,
                                       c.what == kind::pipe_server ? &sa : &plain);
      ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
      HANDLE client = CreateFileW(pipe_path, GENERIC_READ | GENERIC_WRITE, 0,
                                  c.what == kind::pipe_client ? &sa : &plain, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
      EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
      HANDLE given = c.what == kind::pipe_server ? server : client;
      HANDLE kept = c.what == kind::pipe_server ? client : server;
      {
        started_writer writer;
        start_writer(writer, c.name, given);
        ASSERT_TRUE(writer.started) << writer.error;
        EXPECT_TRUE(CloseHandle(given));
        received = read_to_end(kept);
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
      }
      EXPECT_TRUE(CloseHandle(kept));
    }
    EXPECT_EQ(received, c.expected);
  }
}

// The usual way to give a child a pipe end: an inheritable duplicate of the end, the
// original closed (by CloseHandle or DUPLICATE_CLOSE_SOURCE), given as the child's
// standard output and closed once the child started. Everything the child writes
// arrives at the other end, for either end of a named pipe and an anonymous pipe's
// write end.
TEST(HandleInheritance, AnInheritableDuplicateOfAPipeEndGetsAllTheChildsOutput) {
  enum class kind { pipe_client, pipe_server, anonymous };
  struct Case {
    const char* name;
    kind what;
    bool close_source;
  } cases[] = {
      {"pipe-client", kind::pipe_client, false},
      {"pipe-server", kind::pipe_server, true},
      {"anonymous", kind::anonymous, false},
  };
  constexpr std::size_t kBytes = 1000000;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring pipe_name = L"\\\\.\\pipe\\inherit_copy_" + std::to_wstring(++round);
    auto plain = inherit_attributes(FALSE);
    HANDLE original = nullptr, kept = nullptr;
    if (c.what == kind::anonymous) {
      ASSERT_TRUE(CreatePipe(&kept, &original, &plain, 0));
    } else {
      HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, &plain);
      ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
      HANDLE client =
          CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &plain, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
      original = c.what == kind::pipe_server ? server : client;
      kept = c.what == kind::pipe_server ? client : server;
    }
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS | (c.close_source ? DUPLICATE_CLOSE_SOURCE : 0)));
    if (!c.close_source) {
      EXPECT_TRUE(CloseHandle(original));
    }
    std::string received;
    {
      started_writer writer;
      start_writer(writer, std::to_string(kBytes), copy, nullptr, L"inheritance_bulk_writer");
      ASSERT_TRUE(writer.started) << writer.error;
      EXPECT_TRUE(CloseHandle(copy));
      received = read_to_end(kept);
      EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    }
    EXPECT_EQ(received.size(), kBytes);
    EXPECT_TRUE(CloseHandle(kept));
  }
}

// What the layer can't give a child is refused, not replaced by the null device: an
// inheritable standard handle of another kind (an event), a pipe's server end with no
// client (nothing to write to yet), and a handle list naming a handle that is no standard
// handle of the child.
TEST(HandleInheritance, WhatCannotReachTheChildFailsTheStart) {
  auto sa = inherit_attributes(TRUE);
  HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\inherit_refused", PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, &sa);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::wstring file_path = L"C:\\inherit\\listed.txt";
  kvn::platform::tests::prepare_host_path(file_path);
  HANDLE file = CreateFileW(file_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE other = CreateFileW(file_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                             0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  struct Case {
    const char* name;
    HANDLE output;
    HANDLE listed;
    DWORD error;
  } cases[] = {
      {"an event as the output", event, nullptr, ERROR_NOT_SUPPORTED},
      {"a server end with no client", server, nullptr, ERROR_PIPE_LISTENING},
      {"an event in the handle list", file, event, ERROR_NOT_SUPPORTED},
      {"a file that is no standard handle in the list", file, other, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started_writer writer;
    start_writer(writer, "refused", c.output, c.listed);
    EXPECT_FALSE(writer.started);
    EXPECT_EQ(writer.error, c.error);
  }
  // The list naming only the standard handle starts the child.
  {
    started_writer writer;
    start_writer(writer, "listed", file, file);
    EXPECT_TRUE(writer.started) << writer.error;
  }
  for (HANDLE made : {event, server, file, other}) CloseHandle(made);
}

}  // namespace
