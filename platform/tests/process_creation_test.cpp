#include "platform/processes/process_creation.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/io_object.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/image_search.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/process_snapshot.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "testing/child_process.h"
#include "testing/windows_child.h"
#include "testing/program_run.h"
#include "testing/small_disk.h"
#include "testing/system_call_filter.h"
#include "platform/tests/machine_programs.h"

namespace {

using kvn::platform::path_mapper;

// A child body: prints its arguments and command line, copies its standard input
// to standard error, and exits with the code given as its first argument.
KVN_TEST_CHILD(echo_child) {
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string("[") + argv[i] + "]";
  text += "\n" + kvn::platform::to_utf8(GetCommandLineW()) + "\n";
  fputs(text.c_str(), stdout);
  fflush(stdout);
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, stdin)) > 0) fwrite(buffer, 1, got, stderr);
  fflush(stderr);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}

KVN_TEST_CHILD(sleeping_child) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

using kvn::platform::tests::place_test_binary;
using kvn::platform::tests::prepare_host_path;

// The test binary placed in the machine as "C:\Tools\child.exe" (a link to it).
std::wstring self_image() {
  const std::wstring path = L"C:\\Tools\\child.exe";
  place_test_binary(path);
  return path;
}

// Sets KVN_TEST_CHILD in the layer's environment for the children started meanwhile.
struct child_body {
  explicit child_body(const wchar_t* name) { SetEnvironmentVariableW(L"KVN_TEST_CHILD", name); }
  ~child_body() { SetEnvironmentVariableW(L"KVN_TEST_CHILD", nullptr); }
};

struct pipe_pair {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // An inheritable pipe whose `keep_read` end stays with the caller only.
  explicit pipe_pair(bool parent_reads) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    EXPECT_TRUE(CreatePipe(&read, &write, &attributes, 0));
    EXPECT_TRUE(SetHandleInformation(parent_reads ? read : write, HANDLE_FLAG_INHERIT, 0));
  }
  ~pipe_pair() {
    if (read) CloseHandle(read);
    if (write) CloseHandle(write);
  }
  void close_read() { CloseHandle(read), read = nullptr; }
  void close_write() { CloseHandle(write), write = nullptr; }
};

std::string read_all(HANDLE pipe) {
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  return out;
}

DWORD wait_exit_code(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  return code;
}

// Writes an executable shell script at a Windows path of the machine.
void write_script(const std::wstring& path, const std::string& body) {
  std::string host = prepare_host_path(path);
  FILE* file = std::fopen(host.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(("#!/bin/sh\n" + body).c_str(), file);
  std::fclose(file);
  ::chmod(host.c_str(), 0755);
}

TEST(CommandLineSplit, FollowsTheRuntimeRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> expected;
  } cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" \"a b\" c", {L"C:\\Program Files\\x.exe", L"a b", L"c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},
      {L"p a\\b \"\"", {L"p", L"a\\b", L""}},
      {L"p \"x\"\"y\"", {L"p", L"x\"y"}},
      {L"  C:\\dir\\p.exe   ", {L"C:\\dir\\p.exe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvn::platform::split_command_line(c.line), c.expected) << kvn::platform::to_utf8(c.line);
  }
}

TEST(ImageSearch, FindsTheImageAsCreateProcessDoes) {
  write_script(L"C:\\Program Files\\My Tool\\app.exe", "exit 0\n");
  write_script(L"C:\\Windows\\System32\\systool.exe", "exit 0\n");
  write_script(L"C:\\Program.exe", "exit 0\n");
  struct Case {
    const wchar_t* line;
    DWORD code;
    const wchar_t* image;
  } cases[] = {
      {L"C:\\Program Files\\My Tool\\app.exe -x", ERROR_SUCCESS, L"C:\\Program.exe"},
      {L"\"C:\\Program Files\\My Tool\\app.exe\" -x", ERROR_SUCCESS, L"C:\\Program Files\\My Tool\\app.exe"},
      {L"\"C:\\Program Files\\My Tool\\app\" -x", ERROR_SUCCESS, L"C:\\Program Files\\My Tool\\app.exe"},
      {L"C:\\Program Files\\My Tool\\app -x", ERROR_SUCCESS, L"C:\\Program.exe"},
      {L"systool /all", ERROR_SUCCESS, L"C:\\Windows\\System32\\systool.exe"},
      {L"SYSTOOL.EXE", ERROR_SUCCESS, L"C:\\Windows\\System32\\SYSTOOL.EXE"},
      {L"missing.exe", ERROR_FILE_NOT_FOUND, nullptr},
      {L"\"C:\\Program Files\\My Tool\" x", ERROR_FILE_NOT_FOUND, nullptr},
      {L"", ERROR_PATH_NOT_FOUND, nullptr},
  };
  for (const auto& c : cases) {
    std::wstring image;
    EXPECT_EQ(kvn::platform::find_image_for_command_line(c.line, image), c.code) << kvn::platform::to_utf8(c.line);
    if (c.image) {
      EXPECT_EQ(image, c.image) << kvn::platform::to_utf8(c.line);
    }
  }
  // Without the shorter candidate the blanks are walked over.
  DeleteFileW(L"C:\\Program.exe");
  std::wstring image;
  EXPECT_EQ(kvn::platform::find_image_for_command_line(L"C:\\Program Files\\My Tool\\app -x", image), ERROR_SUCCESS);
  EXPECT_EQ(image, L"C:\\Program Files\\My Tool\\app.exe");
}

TEST(AnonymousPipe, EndsWhenTheWriterClosesAndWakesOnClose) {
  pipe_pair pipe(true);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(pipe.write, "abc", 3, &done, nullptr));
  EXPECT_EQ(done, 3u);
  pipe.close_write();
  char buffer[8];
  ASSERT_TRUE(ReadFile(pipe.read, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "abc");
  EXPECT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

  pipe_pair second(true);
  second.close_read();
  EXPECT_FALSE(WriteFile(second.write, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);

  // A read blocked on a pipe whose writer stays open ends when its handle is closed.
  pipe_pair third(true);
  HANDLE reader = third.read;
  third.read = nullptr;
  DWORD error = 0;
  std::thread blocked([&] {
    DWORD got = 0;
    char b[4];
    if (!ReadFile(reader, b, sizeof b, &got, nullptr)) error = GetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CloseHandle(reader);
  blocked.join();
  EXPECT_NE(error, 0u);

  DWORD flags = 7;
  ASSERT_TRUE(GetHandleInformation(third.write, &flags));
  EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
}

// A duplicate of an anonymous pipe's end, its original closed (by CloseHandle, or by
// DuplicateHandle's DUPLICATE_CLOSE_SOURCE), keeps the end and the calls made through it:
// a ReadFile blocked on a duplicated read end gets what is written after the close, and a
// write through a duplicated write end larger than the pipe holds completes; the close of
// the end's last handle ends the pipe for the other end.
TEST(AnonymousPipe, ADuplicatedEndLivesUntilItsLastHandleCloses) {
  for (bool close_source : {false, true}) {
    SCOPED_TRACE(close_source ? "DUPLICATE_CLOSE_SOURCE" : "original closed");
    pipe_pair pipe(true);
    HANDLE read_copy = nullptr, write_copy = nullptr;
    const DWORD options = DUPLICATE_SAME_ACCESS | (close_source ? DUPLICATE_CLOSE_SOURCE : 0);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), pipe.read, GetCurrentProcess(), &read_copy, 0, FALSE, options));
    auto arrived = std::async(std::launch::async, [&] {
      char buffer[16];
      DWORD got = 0;
      return ReadFile(read_copy, buffer, sizeof buffer, &got, nullptr) ? std::string(buffer, got)
                                                                      : "error " + std::to_string(GetLastError());
    });
    if (close_source) {
      pipe.read = nullptr;
    } else {
      pipe.close_read();
    }
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(pipe.write, "after", 5, &done, nullptr)) << GetLastError();
    if (arrived.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the read through the duplicate never returned";
      CloseHandle(read_copy);  // ends it
      return;
    }
    EXPECT_EQ(arrived.get(), "after");

    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), pipe.write, GetCurrentProcess(), &write_copy, 0, FALSE, options));
    const std::string big(1 << 20, 'w');  // more than the pipe holds
    auto written = std::async(std::launch::async, [&] {
      DWORD sent = 0;
      return WriteFile(write_copy, big.data(), static_cast<DWORD>(big.size()), &sent, nullptr) ? sent : 0;
    });
    if (close_source) {
      pipe.write = nullptr;
    } else {
      pipe.close_write();
    }
    auto received = std::async(std::launch::async, [read_copy] { return read_all(read_copy); });
    if (written.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      EXPECT_EQ(written.get(), big.size());
    } else {
      ADD_FAILURE() << "the write through the duplicate never returned";
    }
    // The last close of the write end: the reader meets the end of the pipe.
    EXPECT_TRUE(CloseHandle(write_copy));
    ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(received.get().size(), big.size());
    CloseHandle(read_copy);
  }
}

TEST(CreateProcess, ChildGetsItsCommandLineStreamsAndReportsItsExitCode) {
  child_body body(L"echo_child");
  pipe_pair in(false), out(true), err(true);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  std::wstring line = L"\"" + self_image() + L"\" 7 \"two words\" a\\\"q";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info))
      << GetLastError();
  in.close_read();
  out.close_write();
  err.close_write();
  EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);  // it waits for its input

  // OpenProcess on the child's id names the same process and learns its exit code too.
  HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);
  ASSERT_NE(opened, nullptr);

  DWORD written = 0;
  ASSERT_TRUE(WriteFile(in.write, "input bytes", 11, &written, nullptr));
  in.close_write();
  std::string stdout_text;
  std::thread reader([&] { stdout_text = read_all(out.read); });
  std::string stderr_text = read_all(err.read);
  reader.join();
  EXPECT_EQ(stdout_text, "[7][two words][a\"q]\n" + kvn::platform::to_utf8(line) + "\n");
  EXPECT_EQ(stderr_text, "input bytes");
  EXPECT_EQ(wait_exit_code(info.hProcess), 7u);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_exit_code(opened), 7u);
  CloseHandle(opened);
  // Ended and reaped, but a handle still holds it: its id still names it, not
  // whatever process the system may give that id next.
  opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);
  ASSERT_NE(opened, nullptr) << GetLastError();
  EXPECT_EQ(wait_exit_code(opened), 7u);
  CloseHandle(opened);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST(CreateProcess, OnlyTheNamedInheritableHandlesReachTheChild) {
  child_body body(L"echo_child");
  pipe_pair in(false), out(true), other(true);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  std::wstring line = L"\"" + self_image() + L"\" 0";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  in.close_read();
  out.close_write();
  // The other pipe's inheritable write end was not named: the child does not hold it,
  // so closing ours ends the pipe while the child still runs.
  other.close_write();
  char buffer[4];
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(other.read, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  in.close_write();
  read_all(out.read);
  EXPECT_EQ(wait_exit_code(info.hProcess), 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  // Without handle inheritance a named handle does not reach it either: its output
  // goes nowhere and the pipe ends at once.
  pipe_pair out2(true);
  startup.hStdInput = nullptr;
  startup.hStdOutput = out2.write;
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  out2.close_write();
  EXPECT_EQ(read_all(out2.read), "");
  EXPECT_EQ(wait_exit_code(info.hProcess), 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST(CreateProcess, SuspendedChildStartsAtResumeThread) {
  child_body body(L"echo_child");
  pipe_pair out(true);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.write;
  std::wstring line = L"\"" + self_image() + L"\" 3";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info));
  out.close_write();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 300), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  EXPECT_EQ(ResumeThread(info.hThread), 0u);
  EXPECT_NE(read_all(out.read).find("[3]"), std::string::npos);
  EXPECT_EQ(wait_exit_code(info.hProcess), 3u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// A suspended child that ended at its gate (killed before ResumeThread) costs the program
// nothing: ResumeThread answers and the program goes on.
TEST(CreateProcess, ResumeThreadOfASuspendedChildThatEnded) {
  child_body body(L"echo_child");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + self_image() + L"\" 3";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info));
  ASSERT_TRUE(TerminateProcess(info.hProcess, 9));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Writes `bytes` at a Windows path of the machine with the mode `mode` (a new file, so
// that one left by an earlier run whose mode lets nobody write it is replaced).
void write_image(const std::wstring& path, const std::string& bytes, mode_t mode) {
  const std::string host = prepare_host_path(path);
  ::unlink(host.c_str());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(host.c_str(), mode), 0) << host;
}

std::string host_file_bytes(const char* host) {
  std::ifstream in(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `image` suspended or not: the error CreateProcessW fails with, or 0 when it
// started one (which is then ended).
DWORD start_error(const std::wstring& image, bool suspended) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + image + L"\"";
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0), nullptr, nullptr, &startup, &info))
    return GetLastError();
  TerminateProcess(info.hProcess, 1);
  WaitForSingleObject(info.hProcess, 60000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

// The first of a chain of `length` scripts, each the interpreter of the one before, the
// last of them `last`; the others are written in the machine, named after `name`.
std::string chain_of_scripts(const std::wstring& name, int length, const std::string& last) {
  std::string next = last;
  for (int k = length; k >= 2; --k) {
    const std::wstring path = L"C:\\Tools\\" + name + L"-" + std::to_wstring(k) + L".exe";
    write_image(path, next, 0755);
    next = "#!" + prepare_host_path(path) + "\n";
  }
  return next;
}

std::string refused(DWORD code) { return "CreateProcessW failed with " + std::to_string(code); }

// A small ELF program of `Ehdr`'s class for `machine`: its header, a PT_INTERP naming
// `loader` when one is given, one PT_LOAD of the whole file at `base`, and `code` run
// from its entry.
template <class Ehdr, class Phdr>
std::string elf_program(std::uint16_t machine, std::uint16_t type, std::uint32_t flags, std::uint64_t base,
                        const std::string& loader, const std::string& code) {
  const std::size_t headers = loader.empty() ? 1 : 2;
  const std::size_t loader_at = sizeof(Ehdr) + headers * sizeof(Phdr);
  const std::size_t code_at = loader_at + (loader.empty() ? 0 : loader.size() + 1);
  std::string bytes(code_at, '\0');
  bytes += code;
  Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = sizeof(Ehdr) == sizeof(Elf32_Ehdr) ? ELFCLASS32 : ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = type;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  header.e_entry = base + code_at;
  header.e_phoff = sizeof(Ehdr);
  header.e_flags = flags;
  header.e_ehsize = sizeof(Ehdr);
  header.e_phentsize = sizeof(Phdr);
  header.e_phnum = static_cast<std::uint16_t>(headers);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::size_t at = sizeof(Ehdr);
  if (!loader.empty()) {
    Phdr interp{};
    interp.p_type = PT_INTERP;
    interp.p_offset = loader_at;
    interp.p_filesz = interp.p_memsz = loader.size() + 1;
    interp.p_flags = PF_R;
    interp.p_align = 1;
    std::memcpy(bytes.data() + at, &interp, sizeof interp);
    std::memcpy(bytes.data() + loader_at, loader.c_str(), loader.size() + 1);
    at += sizeof interp;
  }
  Phdr load{};
  load.p_type = PT_LOAD;
  load.p_vaddr = load.p_paddr = base;
  load.p_filesz = load.p_memsz = bytes.size();
  load.p_flags = PF_R | PF_X;
  load.p_align = 0x1000;
  std::memcpy(bytes.data() + at, &load, sizeof load);
  return bytes;
}

// Programs that end with 7 at once: of this machine (as an ET_DYN one, a loader that
// ends the program it loads), for an i386 and for a 32-bit ARM kernel.
std::string native_program(std::uint16_t type, const std::string& loader) {
#if defined(__x86_64__)
  const std::string code("\xbf\x07\x00\x00\x00\xb8\x3c\x00\x00\x00\x0f\x05", 12);  // exit(7)
  constexpr std::uint16_t machine = EM_X86_64;
#else
  const std::string code("\xe0\x00\x80\xd2\xa8\x0b\x80\xd2\x01\x00\x00\xd4", 12);  // exit(7)
  constexpr std::uint16_t machine = EM_AARCH64;
#endif
  return elf_program<Elf64_Ehdr, Elf64_Phdr>(machine, type, 0, type == ET_DYN ? 0 : 0x400000, loader, code);
}
std::string i386_program(const std::string& loader) {
  const std::string code("\xbb\x07\x00\x00\x00\xb8\x01\x00\x00\x00\xcd\x80", 12);  // exit(7)
  return elf_program<Elf32_Ehdr, Elf32_Phdr>(EM_386, ET_EXEC, 0, 0x08048000, loader, code);
}
std::string arm32_program() {
  const std::string code("\x07\x00\xa0\xe3\x01\x70\xa0\xe3\x00\x00\x00\xef", 12);  // exit(7)
  constexpr std::uint32_t eabi5_hard_float = 0x05000400;
  return elf_program<Elf32_Ehdr, Elf32_Phdr>(EM_ARM, ET_EXEC, eabi5_hard_float, 0x10000, "", code);
}

// What the kernel's own exec of the host file `host` answers now, in the words of
// run_to_exit_code: the exit code of what it ran, or the code a start fails with.
std::string kernel_answer(const std::string& host) {
  char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>("0"), nullptr};
  pid_t pid = -1;
  switch (const int error = ::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ)) {
    case 0: break;
    case ENOEXEC:
    case ELIBBAD: return refused(ERROR_BAD_EXE_FORMAT);
    case ENOENT: return refused(ERROR_FILE_NOT_FOUND);
    case EACCES: return refused(ERROR_ACCESS_DENIED);
    case ETXTBSY: return refused(ERROR_SHARING_VIOLATION);
    default: return "exec failed with errno " + std::to_string(error);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "no pidfd";
  }
  pollfd ended{pidfd, POLLIN, 0};
  const bool in_time = ::poll(&ended, 1, 60000) == 1;
  if (!in_time) {
    ::kill(pid, SIGKILL);
    ::poll(&ended, 1, 60000);
  }
  ::close(pidfd);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid || !in_time) return "no end within 60 s";
  if (!WIFEXITED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return std::to_string(WEXITSTATUS(status));
}

// A suspended start answers what a running start of the same image answers: where that
// one runs, the call returns TRUE and the child, resumed, ends with the same code; where
// it fails, the suspended start fails at the call with the same code (5 with no right to
// run it, 193 for a format no loader takes, 2 for a missing interpreter or ELF loader,
// 1921 for a sixth script in a chain, though a missing interpreter answers first, 32
// for an image, interpreter or loader another process has open for writing). The "#!"
// line is the kernel's: its first 256 bytes, those past a shorter file's end read as
// NUL, so an interpreter's name may end at the file's end without a newline. Whether a
// 32-bit program runs is the kernel's: those rows expect what its own exec answers.
TEST(CreateProcess, SuspendedAndRunningStartsAnswerAlikeForEveryImage) {
  // A host program changed into one of another machine, and into one whose ELF loader
  // is missing (the last character of its PT_INTERP path changed).
  const std::string program = host_file_bytes("/usr/bin/true");
  ASSERT_GT(program.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, program.data(), sizeof header);
  std::string other_machine = program;
  const std::uint16_t foreign = header.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  std::memcpy(other_machine.data() + offsetof(Elf64_Ehdr, e_machine), &foreign, sizeof foreign);
  std::string no_loader;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr entry;
    std::memcpy(&entry, program.data() + header.e_phoff + i * sizeof entry, sizeof entry);
    if (entry.p_type != PT_INTERP) continue;
    no_loader = program;
    no_loader[entry.p_offset + entry.p_filesz - 2] = '~';
  }
  // "#!" and an interpreter's name of 253 bytes (slashes before it) fill 255 bytes: the
  // file's end ends the name. One byte more and the kernel takes the name for a cut one.
  const auto true_named_in = [](std::size_t bytes) {
    const std::string name = "/usr/bin/true";
    return "#!" + std::string(bytes - 2 - name.size(), '/') + name;
  };
  const auto chain_to_seven = [](int length) {
    return chain_of_scripts(L"chain" + std::to_wstring(length), length, "#!/bin/sh\nexit 7\n");
  };
  // Files the rows below name: held open for writing by the test, or run-only.
  const std::wstring held_image = L"C:\\Tools\\held.exe";
  const std::wstring held_interpreter = L"C:\\Tools\\held-interpreter.exe";
  const std::wstring held_loader = L"C:\\Tools\\held-loader.so";
  const std::wstring run_only = L"C:\\Tools\\run-only.exe";
  write_image(held_interpreter, native_program(ET_EXEC, ""), 0755);
  write_image(held_loader, native_program(ET_DYN, ""), 0755);
  write_image(run_only, "#!/no/such/interpreter\n", 0111);
  struct row {
    const char* what;
    std::string bytes;
    mode_t mode;
    std::string answer;                  // empty: what the kernel's own exec of the image answers
    std::wstring held_for_writing = {};  // a file the test holds open for writing meanwhile
    std::wstring image = {};             // where the image goes; empty: C:\Tools\image<row>.exe
  };
  std::vector<row> rows = {
      {"#!/bin/sh with no newline", "#!/bin/sh", 0755, "0"},
      {"#!/usr/bin/true with no newline", "#!/usr/bin/true", 0755, "0"},
      {"a name that reaches the end of a 255-byte file", true_named_in(255), 0755, "0"},
      {"a name that reaches the end of a 256-byte file", true_named_in(256), 0755, refused(ERROR_BAD_EXE_FORMAT)},
      {"#! alone", "#!", 0755, refused(ERROR_ACCESS_DENIED)},
      {"#! and blanks, no newline", "#!  \t ", 0755, refused(ERROR_ACCESS_DENIED)},
      {"#! and blanks to the 255th byte", "#!" + std::string(253, ' '), 0755, refused(ERROR_BAD_EXE_FORMAT)},
      {"#! and a newline", "#!\n", 0755, refused(ERROR_BAD_EXE_FORMAT)},
      {"a chain of 3 scripts", chain_to_seven(3), 0755, "7"},
      {"a chain of 4 scripts", chain_to_seven(4), 0755, "7"},
      {"a chain of 5 scripts", chain_to_seven(5), 0755, "7"},
      {"a chain of 6 scripts", chain_to_seven(6), 0755, refused(ERROR_CANT_RESOLVE_FILENAME)},
      {"a chain of 6 scripts whose last names a missing interpreter",
       chain_of_scripts(L"missing", 6, "#!/no/such/interpreter\n"), 0755, refused(ERROR_FILE_NOT_FOUND)},
      {"no right to run it", "#!/bin/sh\nexit 0\n", 0644, refused(ERROR_ACCESS_DENIED)},
      {"no known format", "not a program\n", 0755, refused(ERROR_BAD_EXE_FORMAT)},
      {"a script whose interpreter is missing", "#!/no/such/interpreter\nexit 0\n", 0755,
       refused(ERROR_FILE_NOT_FOUND)},
      {"an ELF program of another machine", other_machine, 0755, refused(ERROR_BAD_EXE_FORMAT)},
  };
  if (!no_loader.empty())
    rows.push_back({"an ELF program whose loader is missing", no_loader, 0755, refused(ERROR_FILE_NOT_FOUND)});
  else
    std::printf("[ SKIPPED  ] row: /usr/bin/true names no ELF loader\n");
  rows.push_back({"an image open for writing", native_program(ET_EXEC, ""), 0755, "", held_image, held_image});
  rows.push_back({"a script whose interpreter is open for writing", "#!" + prepare_host_path(held_interpreter) + "\n",
                  0755, "", held_interpreter});
  rows.push_back({"a program whose loader is open for writing",
                  native_program(ET_EXEC, prepare_host_path(held_loader)), 0755, "", held_loader});
  rows.push_back({"an i386 program", i386_program(""), 0755, ""});
  rows.push_back({"an i386 program whose loader is missing", i386_program("/no/such/loader.so"), 0755, ""});
  rows.push_back({"a 32-bit ARM program", arm32_program(), 0755, ""});
  // Root reads a file it may only run; an ordinary account's exec reads it all the same.
  if (::geteuid() != 0)
    rows.push_back({"a script whose interpreter may be run but not read names a missing interpreter",
                    "#!" + prepare_host_path(run_only) + "\n", 0755, refused(ERROR_FILE_NOT_FOUND)});
  else
    std::printf("[ SKIPPED  ] row: root reads an interpreter it may only run\n");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::wstring image =
        rows[i].image.empty() ? L"C:\\Tools\\image" + std::to_wstring(i) + L".exe" : rows[i].image;
    write_image(image, rows[i].bytes, rows[i].mode);
    int held = -1;
    if (!rows[i].held_for_writing.empty()) {
      held = ::open(prepare_host_path(rows[i].held_for_writing).c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(held, 0) << rows[i].what;
    }
    const std::string answer = rows[i].answer.empty() ? kernel_answer(prepare_host_path(image)) : rows[i].answer;
    EXPECT_EQ(kvn::testing::run_to_exit_code(image, 0, false), answer) << rows[i].what << ", running";
    EXPECT_EQ(kvn::testing::run_to_exit_code(image, 0, true), answer) << rows[i].what << ", suspended";
    if (held >= 0) ::close(held);
  }
}

// Under a filter that refuses a request to be traced ("errno") or ends its maker
// ("ends"), as argv[1] says: starts a script whose interpreter is missing and one that
// ends with 5, running and suspended, and says what each answered, "|" between them.
KVN_TEST_CHILD(starts_where_no_trace_is_allowed) {
  const __u32 refusal = std::string(argv[1]) == "ends" ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ERRNO | EPERM;
  if (!kvn::testing::refuse_system_call(SYS_ptrace, refusal, PTRACE_TRACEME)) return 2;
  const std::wstring missing = L"C:\\Tools\\untraced-missing.exe";
  const std::wstring runs = L"C:\\Tools\\untraced-runs.exe";
  write_image(missing, "#!/no/such/interpreter\nexit 0\n", 0755);
  write_image(runs, "#!/bin/sh\nexit 5\n", 0755);
  std::printf("%s|%s|%s|%s\n", kvn::testing::run_to_exit_code(missing, 0, false).c_str(),
              kvn::testing::run_to_exit_code(missing, 0, true).c_str(),
              kvn::testing::run_to_exit_code(runs, 0, false).c_str(),
              kvn::testing::run_to_exit_code(runs, 0, true).c_str());
  return 0;
}

// Where the gate may not be traced (a filter answers EPERM, or ends the process that
// asks), a suspended start answers what the files show: a missing interpreter fails at
// the call, and a script that runs runs.
TEST(CreateProcess, SuspendedStartWhereNoTraceIsAllowedAnswersFromTheFiles) {
  for (const char* refusal : {"errno", "ends"}) {
    auto child = kvn::testing::child_process::start("starts_where_no_trace_is_allowed", {refusal});
    const std::string said = child.read_line_unless_hung(std::chrono::seconds(60)).value_or("nothing said");
    EXPECT_EQ(said, refused(ERROR_FILE_NOT_FOUND) + "|" + refused(ERROR_FILE_NOT_FOUND) + "|5|5") << refusal;
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0) << refusal;
  }
}

// Starts a script whose interpreter is a FIFO no process writes, running and suspended,
// and says what each answered ("<code> <code>").
KVN_TEST_CHILD(starts_script_of_a_fifo) {
  const std::string fifo = prepare_host_path(L"C:\\Tools\\fifo");
  if (::mkfifo(fifo.c_str(), 0777) != 0 || ::chmod(fifo.c_str(), 0777) != 0) return 2;
  const std::wstring image = L"C:\\Tools\\of-a-fifo.exe";
  write_image(image, "#!" + fifo + "\n", 0755);
  std::printf("%lu %lu\n", static_cast<unsigned long>(start_error(image, false)),
              static_cast<unsigned long>(start_error(image, true)));
  return 0;
}

// An interpreter that is no regular file is refused at once: the check doesn't open a
// FIFO for reading, which would wait for a writer that never comes.
TEST(CreateProcess, SuspendedStartOfAScriptWhoseInterpreterIsAFifoAnswersAtOnce) {
  auto child = kvn::testing::child_process::start("starts_script_of_a_fifo");
  const std::string said =
      child.read_line_unless_hung(std::chrono::seconds(60)).value_or("nothing said");
  EXPECT_EQ(said, "5 5");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// Mounts a file system that lets no program run (noexec) at the host folder argv[1] in
// a mount namespace of its own, puts a script there as the Windows image argv[2] and
// says what a running and a suspended start of it answer ("<code> <code>"), or "skip
// <why>".
KVN_TEST_CHILD(starts_from_noexec_mount) {
  if (const auto refused = kvn::testing::mount_small_disk(argv[1], "1m", MS_NOEXEC)) {
    std::printf("skip %s\n", refused->c_str());
    return 0;
  }
  const std::wstring image = kvn::platform::from_utf8(argv[2]);
  write_image(image, "#!/bin/sh\nexit 0\n", 0755);
  std::printf("%lu %lu\n", static_cast<unsigned long>(start_error(image, false)),
              static_cast<unsigned long>(start_error(image, true)));
  return 0;
}

TEST(CreateProcess, SuspendedStartFailsAtTheCallOnANoexecMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a noexec file system needs root";
  const std::string folder = prepare_host_path(L"C:\\NoExec\\x");
  auto child = kvn::testing::child_process::start("starts_from_noexec_mount",
                                                  {folder.substr(0, folder.rfind('/')), "C:\\NoExec\\run.exe"});
  const std::string said = child.read_line(std::chrono::seconds(60)).value_or("nothing said");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  if (said.rfind("skip ", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said, "5 5");
}

// Closing the thread handle of a suspended child leaves it waiting (259): OpenThread on
// its thread id gives a handle that resumes it, and TerminateProcess ends it with its
// code. Once it ended, the id names no thread.
TEST(CreateProcess, SuspendedChildOutlivesItsThreadHandle) {
  child_body body(L"echo_child");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + self_image() + L"\" 3";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info));
  ASSERT_TRUE(CloseHandle(info.hThread));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  HANDLE thread = OpenThread(THREAD_ALL_ACCESS, FALSE, info.dwThreadId);
  ASSERT_NE(thread, nullptr) << GetLastError();
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(wait_exit_code(info.hProcess), 3u);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(info.hProcess);

  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info));
  ASSERT_TRUE(CloseHandle(info.hThread));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(info.hProcess, 42));
  EXPECT_EQ(wait_exit_code(info.hProcess), 42u);
  EXPECT_EQ(OpenThread(THREAD_ALL_ACCESS, FALSE, info.dwThreadId), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(info.hProcess);
}

// Starts the image argv[1] suspended, closes both handles, says the child's id and ends
// without resuming it.
KVN_TEST_CHILD(leaves_a_suspended_child) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + kvn::platform::from_utf8(argv[1]) + L"\"";
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &info))
    return 2;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  std::printf("%lu\n", static_cast<unsigned long>(info.dwProcessId));
  std::fflush(stdout);
  return 0;
}

// A suspended child whose program ended without resuming or ending it goes with it.
TEST(CreateProcess, SuspendedChildEndsWithItsProgram) {
  auto program = kvn::testing::child_process::start("leaves_a_suspended_child",
                                                    {kvn::platform::to_utf8(self_image())});
  const std::string said = program.read_line(std::chrono::seconds(60)).value_or("0");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(said.c_str()), 0));
  ASSERT_TRUE(pidfd >= 0 || errno == ESRCH) << said;  // ESRCH: gone already
  EXPECT_EQ(program.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 60000), 1);
    ::close(pidfd);
  }
}

// Starts the Windows image argv[1] suspended with the argument 7 where memory files may
// not run (vm.memfd_noexec 2 for the pid namespace the row runs it in), resumes it and
// says "<exit code> <what the gate it waited in was>", or why it could not.
KVN_TEST_CHILD(starts_suspended_without_memory_files) {
  int scope = 0;
  std::ifstream("/proc/sys/vm/memfd_noexec") >> scope;
  if (scope != 2) {
    std::printf("vm.memfd_noexec is %d\n", scope);
    return 0;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + kvn::platform::from_utf8(argv[1]) + L"\" 7";
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &info)) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  char gate[4096] = {};
  const std::string link = "/proc/" + std::to_string(info.dwProcessId) + "/exe";
  const bool in_memory_file =
      ::readlink(link.c_str(), gate, sizeof gate - 1) > 0 && std::strncmp(gate, "/memfd:", 7) == 0;
  ResumeThread(info.hThread);
  std::printf("%lu %s\n", static_cast<unsigned long>(wait_exit_code(info.hProcess)),
              in_memory_file ? "memory file" : "unnamed file");
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

// Where the system refuses executable memory files, the gate runs from an unnamed file
// in the folder of the program: a suspended child still waits and runs when resumed.
TEST(CreateProcess, SuspendedChildWaitsWhereMemoryFilesMayNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace with a vm.memfd_noexec of its own needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  write_script(L"C:\\Tools\\exits.exe", "exit $1\n");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const auto outcome = kvn::testing::run_program(
      {"/usr/bin/unshare", "--pid", "--fork", "/bin/sh", "-c", "echo 2 > /proc/sys/vm/memfd_noexec && exec \"$@\"",
       "sh", self, "C:\\Tools\\exits.exe"},
      kvn::platform::machine::current().root() + "/no-memory-files",
      {"KVN_TEST_CHILD=starts_suspended_without_memory_files"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "7 unnamed file\n") << outcome.err;
}

// Query and snapshot name a suspended child by its image, not by the gate it waits in.
TEST(CreateProcess, SuspendedChildIsNamedByItsImage) {
  const std::wstring image = L"C:\\Tools\\named.exe";
  write_image(image, host_file_bytes("/usr/bin/true"), 0755);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + image + L"\"";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info));
  auto ends_with_name = [](const std::wstring& path) {
    return path.size() >= 10 && path.compare(path.size() - 10, 10, L"\\named.exe") == 0;
  };
  WCHAR name[1024] = {};
  DWORD size = 1024;
  ASSERT_TRUE(QueryFullProcessImageNameW(info.hProcess, 0, name, &size)) << GetLastError();
  EXPECT_TRUE(ends_with_name(name)) << kvn::platform::to_utf8(name);
  ASSERT_NE(K32GetProcessImageFileNameW(info.hProcess, name, 1024), 0u) << GetLastError();
  EXPECT_TRUE(ends_with_name(name)) << kvn::platform::to_utf8(name);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::wstring listed;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == info.dwProcessId) listed = entry.szExeFile;
  CloseHandle(snapshot);
  EXPECT_EQ(kvn::platform::to_utf8(listed), "named.exe");
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still at its gate
  ASSERT_TRUE(TerminateProcess(info.hProcess, 0));
  EXPECT_EQ(wait_exit_code(info.hProcess), 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Only a start the layer made is taken for a gate: a command line that begins with words
// a gate once took runs its program's main.
TEST(CreateProcess, CommandLineWithGateWordsRunsItsProgram) {
  child_body body(L"echo_child");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"kvn-suspended-child \"0000000012 0000000013 0\" x";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(self_image().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &info));
  EXPECT_EQ(wait_exit_code(info.hProcess), 12u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// The dynamic loader this program was started by.
std::string dynamic_loader() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_addr == ::getauxval(AT_BASE) && info->dlpi_name != nullptr)
          *static_cast<std::string*>(data) = info->dlpi_name;
        return 0;
      },
      &found);
  return found;
}

// A program that needs LD_LIBRARY_PATH starts suspended children under a block without
// it, and so does a program started through the dynamic loader: the gate needs neither
// the child's environment nor the program's own image.
TEST(CreateProcess, SuspendedChildRunsHoweverItsProgramWasStarted) {
  write_script(L"C:\\Tools\\exits.exe", "exit $1\n");
  const std::string starter = KVN_SUSPENDING_STARTER;
  const std::string module = KVN_TEST_MODULE_PATH;
  const std::string library_path = "LD_LIBRARY_PATH=" + module.substr(0, module.rfind('/'));
  const std::string loader = dynamic_loader();
  ASSERT_FALSE(loader.empty());
  const std::string files = kvn::platform::machine::current().root() + "/starter";
  // It doesn't run at all without the variable.
  EXPECT_NE(kvn::testing::run_program({starter, "C:\\Tools\\exits.exe", "7"}, files).code, 0);
  struct row {
    const char* how;
    std::vector<std::string> args;
  } rows[] = {
      {"started directly", {starter, "C:\\Tools\\exits.exe", "7"}},
      {"started through the dynamic loader", {loader, starter, "C:\\Tools\\exits.exe", "7"}},
  };
  for (const auto& r : rows) {
    const auto outcome = kvn::testing::run_program(r.args, files, {library_path});
    EXPECT_EQ(outcome.code, 0) << r.how << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "7\n") << r.how << ": " << outcome.err;
  }
}

// A suspended child waits before its image runs: it holds no descriptor of this
// process but its streams, so a pipe it was not given still ends when we close it.
TEST(CreateProcess, SuspendedChildHoldsNoOtherDescriptor) {
  child_body body(L"echo_child");
  pipe_pair out(true), other(true);
  auto pipe_name = [](int pid, int fd) {
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  const int other_fd = kvn::platform::handle_table::instance()
                           .get_as<kvn::platform::anonymous_pipe_end>(other.write)->fd();
  const std::string other_pipe = pipe_name(::getpid(), other_fd);
  ASSERT_FALSE(other_pipe.empty());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.write;
  std::wstring line = L"\"" + self_image() + L"\" 0";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &info));
  out.close_write();
  // The child reaches its gate (its descriptors are settled there) within a bound.
  std::vector<std::string> held;
  for (int attempt = 0; attempt < 200; ++attempt) {
    held.clear();
    for (int fd = 3; fd < 1024; ++fd) {
      std::string name = pipe_name(static_cast<int>(info.dwProcessId), fd);
      if (!name.empty()) held.push_back(name);
    }
    // The machine folder this process holds is the child's too (machine::held_entry).
    std::erase(held, kvn::platform::machine::current().canonical_root());
    if (held.size() <= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(held.size(), 3u);  // the gate's pipe, the image and, until the gate's exec, the error report
  for (const auto& name : held) EXPECT_NE(name, other_pipe);
  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  read_all(out.read);
  EXPECT_EQ(wait_exit_code(info.hProcess), 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST(CreateProcess, TerminateProcessEndsTheChildWithTheGivenCode) {
  child_body body(L"sleeping_child");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"\"" + self_image() + L"\"";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(info.hProcess, 42));
  EXPECT_EQ(wait_exit_code(info.hProcess), 42u);
  EXPECT_FALSE(TerminateProcess(info.hProcess, 43));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST(CreateProcess, ScriptRunsInItsWorkingFolderWithItsArguments) {
  write_script(L"C:\\Tools\\show.exe", "pwd\necho \"$1|$2\"\nexit 5\n");
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Work Dir", nullptr));
  pipe_pair out(true);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.write;
  std::wstring line = L"C:\\Tools\\show \"a b\" c";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             L"C:\\Work Dir", &startup, &info))
      << GetLastError();
  out.close_write();
  kvn::platform::mapped_path folder;
  ASSERT_EQ(path_mapper::current().map(L"C:\\Work Dir", folder), ERROR_SUCCESS);
  char real[4096];
  ASSERT_NE(realpath(folder.host.c_str(), real), nullptr);
  EXPECT_EQ(read_all(out.read), std::string(real) + "\na b|c\n");
  EXPECT_EQ(wait_exit_code(info.hProcess), 5u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

TEST(CreateProcess, FailuresGiveTheWindowsCodes) {
  write_script(L"C:\\Tools\\ok.exe", "exit 0\n");
  std::string plain = prepare_host_path(L"C:\\Tools\\plain.exe");
  FILE* file = std::fopen(plain.c_str(), "w");
  std::fputs("not a program", file);
  std::fclose(file);
  ::chmod(plain.c_str(), 0755);
  struct Case {
    const wchar_t* application;
    const wchar_t* line;
    DWORD flags;
    const wchar_t* folder;
    DWORD code;
  } cases[] = {
      {nullptr, L"C:\\Tools\\absent.exe", 0, nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, L"C:\\Tools\\ok.exe", 0, L"C:\\No Such Folder", ERROR_DIRECTORY},
      {nullptr, L"C:\\Tools\\ok.exe", CREATE_PROTECTED_PROCESS, nullptr, ERROR_INVALID_IMAGE_HASH},
      {nullptr, L"C:\\Tools\\ok.exe", DEBUG_PROCESS, nullptr, ERROR_NOT_SUPPORTED},
      {nullptr, L"C:\\Tools\\plain.exe", 0, nullptr, ERROR_BAD_EXE_FORMAT},
      {L"C:\\Tools\\ok", L"ok", 0, nullptr, ERROR_FILE_NOT_FOUND},
      {L"C:\\Tools", L"Tools", 0, nullptr, ERROR_ACCESS_DENIED},  // a folder as the image
      {L"C:\\Tools", L"Tools", CREATE_SUSPENDED, nullptr, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring line = c.line;
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(CreateProcessW(c.application, line.data(), nullptr, nullptr, FALSE, c.flags | CREATE_NO_WINDOW,
                                nullptr, c.folder, &startup, &info))
        << kvn::platform::to_utf8(c.line);
    EXPECT_EQ(GetLastError(), c.code) << kvn::platform::to_utf8(c.line);
  }
  // An application name is used as given, without a search.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring line = L"anything --flag";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(L"C:\\Tools\\ok.exe", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &info));
  EXPECT_EQ(wait_exit_code(info.hProcess), 0u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// The exit code of every child, whatever the program does with SIGCHLD: ignored (the
// kernel reaps a child that reports with it at once), handled by a handler that reaps
// any child with waitpid(-1, ...), or left alone while a thread of the program waits in
// waitpid(-1, ...) for any child. The program's own setting stays as it was.
void reap_every_child(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

TEST(CreateProcess, ExitCodesWhateverTheProgramDoesWithSigchld) {
  const std::wstring image = L"C:\\Tools\\exits.exe";
  write_script(image, "exit $1\n");
  KVN_TEST_IN_OWN_PROCESS();  // the program's SIGCHLD setting is changed for the row
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
  struct Case {
    const char* name;
    void (*handler)(int);
    bool reaper_thread;
  } cases[] = {{"ignored", SIG_IGN, false},
               {"reaped by a handler", &reap_every_child, false},
               {"reaped by a thread in waitpid", SIG_DFL, true}};
  for (const auto& c : cases) {
    struct sigaction setting {};
    setting.sa_handler = c.handler;
    setting.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGCHLD, &setting, nullptr), 0);
    std::atomic<bool> done{false};
    std::thread reaper;
    if (c.reaper_thread) {
      // A host's reaper: waits for any child, and looks again shortly when there is none.
      reaper = std::thread([&] {
        while (!done.load()) {
          if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (int code = 1; code <= 8; ++code) {
      EXPECT_EQ(kvn::testing::run_to_exit_code(image, code, code % 2 == 0), std::to_string(code)) << c.name;
    }
    done.store(true);
    if (reaper.joinable()) reaper.join();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, c.handler) << c.name;
  }
  ::sigaction(SIGCHLD, &before, nullptr);
}

TEST(ProcThreadAttributeList, SizeQueryThenOneAttribute) {
  SIZE_T size = 0;
  EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  DWORD level = PROTECTION_LEVEL_SAME;
  ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL, &level, sizeof level,
                                        nullptr, nullptr));
  EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &level, sizeof(HANDLE),
                                         nullptr, nullptr));
  // A protected child can't be made here.
  write_script(L"C:\\Tools\\ok.exe", "exit 0\n");
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list;
  std::wstring line = L"C:\\Tools\\ok.exe";
  PROCESS_INFORMATION info{};
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup.StartupInfo, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_IMAGE_HASH);
  DeleteProcThreadAttributeList(list);
}

}  // namespace
