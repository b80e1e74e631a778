// The stand-ins placed in a machine and run at their Windows paths, against what
// the test sees of this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "testing/system_tools.h"
#include "tools/system_tools/dns_message.h"
#include "tools/system_tools/system_tools.h"

namespace kvn::system_tools {
namespace {

struct run_result {
  // exit_code starts at a value no test expects, so a tool that never started can't pass as one
  // that ended with 0 or 1.
  std::string out;
  std::string err;
  DWORD exit_code = 0xFFFFFFFF;
};

// Reads until ReadFile fails or gives nothing, which for a pipe happens once the last write end is
// closed. It therefore blocks for as long as any process holds one.
void read_all(HANDLE pipe, std::string& into) {
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

// Runs a Windows command line in the machine with its output and error captured;
// a tool still running after 60 s is ended.
run_result run(const std::wstring& command_line) {
  run_result result;
  // TRUE makes both ends of both pipes inheritable; the tool needs the write ends.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  EXPECT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&err_read, &err_write, &inherit, 0));
  // Takes the read ends back out of inheritance, so that the tool receives the write ends without
  // a stray copy of the test's side.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without this flag the handles set below would be ignored. Standard input is left null.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  // CreateProcessW takes a writable buffer for the command line, so it gets a copy and not the
  // caller's const string.
  std::wstring line = command_line;
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  // The test's own write ends must go before reading starts; while they stay open, read_all would
  // never see the end of the output.
  CloseHandle(out_write);
  CloseHandle(err_write);
  EXPECT_TRUE(started) << GetLastError();
  if (started) {
    // Both pipes are drained at the same time and before the wait. A tool that fills one pipe
    // while nobody reads it would block and never exit.
    std::thread errors([&] { read_all(err_read, result.err); });
    std::thread output([&] { read_all(out_read, result.out); });
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the tool did not end";
      // Ending the tool also closes its write ends, which lets the two readers finish and the
      // joins below return.
      TerminateProcess(process.hProcess, 1);
    }
    // The threads write into result by reference, so both must be done before it is returned.
    output.join();
    errors.join();
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  // Reached whether or not the tool started; if it didn't, no reader thread exists.
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}

// A plain TEST on purpose: the PlacedTools fixture installs the tools in SetUp and would hide a
// machine that was made without them.
TEST(FreshMachine, HoldsTheToolsFromItsMaking) {
  // The test's machine is new and nothing placed the tools: making it did.
  for (const auto& place : tool_places()) {
    // The places are relative to the Windows folder, so the prefix is added before the lookup.
    const std::wstring path = std::wstring(L"C:\\Windows\\") + place.path;
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << platform::to_utf8(path);
  }
  const run_result result = run(L"\"C:\\Windows\\System32\\ipconfig.exe\" /all");
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_TRUE(result.out.starts_with("\r\nWindows IP Configuration\r\n\r\n")) << result.out;
}

class PlacedTools : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. A fatal failure here makes googletest skip the test's
  // body, so no test runs against tools that were not placed.
  void SetUp() override { ASSERT_NO_THROW(kvn::testing::install_system_tools()); }
};

// Looks at the character before every newline: "a\r\n" passes, "a\n" fails, and "a\r\nb" fails
// because its last line is not ended. Empty text passes, so callers check the content separately.
bool every_line_ends_in_crlf(const std::string& text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    if (at == 0 || text[at - 1] != '\r') return false;
  return text.empty() || text.back() == '\n';
}

TEST_F(PlacedTools, AreAtTheirWindowsPaths) {
  for (const auto& place : tool_places()) {
    const std::wstring path = std::wstring(L"C:\\Windows\\") + place.path;
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << platform::to_utf8(path);
  }
  // Placing again replaces the links.
  EXPECT_NO_THROW(kvn::testing::install_system_tools());
}

TEST_F(PlacedTools, IpconfigShowsTheHostAndItsAdapters) {
  const run_result result = run(L"\"C:\\Windows\\System32\\ipconfig.exe\" /all");
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_TRUE(result.out.starts_with("\r\nWindows IP Configuration\r\n\r\n")) << result.out;
  EXPECT_TRUE(every_line_ends_in_crlf(result.out));
  // The zeroed buffer and the size less one keep the name terminated even when it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string short_name = host;
  // The tool is expected to show the name up to its first dot: "box.example" gives "box". Without
  // a dot, find returns npos and substr keeps the whole name.
  short_name = short_name.substr(0, short_name.find('.'));
  EXPECT_NE(result.out.find("   Host Name . . . . . . . . . . . . : " + short_name + "\r\n"), std::string::npos)
      << result.out;
  // Every interface but the loopback has its block, and every IPv4 address of it shows.
  ifaddrs* addresses = nullptr;
  ASSERT_EQ(::getifaddrs(&addresses), 0);
  for (ifaddrs* a = addresses; a; a = a->ifa_next) {
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    // The space before and the colon after the name keep "eth0" from matching inside a longer
    // interface name.
    EXPECT_NE(result.out.find(std::string(" ") + a->ifa_name + ":\r\n\r\n"), std::string::npos) << a->ifa_name;
    // ifa_addr can be null for an interface without an address. An address is demanded just from
    // interfaces that are up and running.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING)) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      EXPECT_NE(result.out.find(std::string(" : ") + text + "("), std::string::npos) << text << "\n" << result.out;
    }
  }
  ::freeifaddrs(addresses);

  // An unknown option must fail before anything reaches standard output.
  const run_result wrong = run(L"\"C:\\Windows\\System32\\ipconfig.exe\" /bogus");
  EXPECT_EQ(wrong.exit_code, 1u);
  EXPECT_TRUE(wrong.out.empty());
}

TEST_F(PlacedTools, NetstatShowsOurListeningSocketWithItsOwner) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  // The port stays 0, so the kernel picks a free one; getsockname then tells which, for the
  // expected row.
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::string local = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));

  // The listener has to stay open until the tool has ended, or its row would be missing. The
  // mixed-case "-Bano" also covers grouped letters and the folding of case.
  const run_result result = run(L"\"C:\\Windows\\System32\\NETSTAT.EXE\" -Bano");
  ::close(listener);
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_TRUE(every_line_ends_in_crlf(result.out));
  char self[4096];
  const ssize_t self_length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(self_length, 0);
  const std::string program = std::string(self, static_cast<std::size_t>(self_length));
  const std::string row = "  TCP    " + local + std::string(23 - local.size(), ' ') +
                          "0.0.0.0:0              LISTENING       " + std::to_string(::getpid()) + "\r\n";
  const auto at = result.out.find(row);
  ASSERT_NE(at, std::string::npos) << row << "\n" << result.out;
  // The owner's service unit (when the test runs inside one) comes first.
  std::size_t owner_at = at + row.size();
  // A unit line begins with two blanks, while the owner line begins with one blank and "[". If the
  // unit line is there, the position moves past its line end.
  if (result.out.compare(owner_at, 2, "  ") == 0) owner_at = result.out.find("\r\n", owner_at) + 2;
  const std::string owner = " [" + program.substr(program.rfind('/') + 1) + "]\r\n";
  EXPECT_EQ(result.out.substr(owner_at, owner.size()), owner);

  // The route table is read through a separate run, as -r replaces the connection list.
  const run_result routes = run(L"\"C:\\Windows\\System32\\NETSTAT.EXE\" -r");
  EXPECT_EQ(routes.exit_code, 0u) << routes.err;
  EXPECT_NE(routes.out.find("\r\nIPv4 Route Table\r\n"), std::string::npos) << routes.out;
  EXPECT_NE(routes.out.find("        127.0.0.0        255.0.0.0          On-link        127.0.0.1"),
            std::string::npos)
      << routes.out;
}

TEST_F(PlacedTools, PowerShellAnswersGetNetIpInterfaceOnly) {
  // Spelled "Ip" where run_powershell compares with "IP", so this also checks that case doesn't
  // matter.
  const run_result result =
      run(L"\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -command \"Get-NetIpInterface\"");
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  const unsigned index = ::if_nametoindex("lo");
  ASSERT_NE(index, 0u);
  // The index is padded to 7 columns: index 1 becomes "1" and six blanks. The leading line end
  // ties the match to the start of a row, so index 1 can't match within 11.
  EXPECT_NE(result.out.find("\r\n" + std::to_string(index) + std::string(7 - std::to_string(index).size(), ' ') +
                            " lo                              IPv4 "),
            std::string::npos)
      << result.out;

  // Any other command must leave standard output empty and name the unknown term on standard
  // error.
  const run_result other =
      run(L"\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -command \"Get-Process\"");
  EXPECT_EQ(other.exit_code, 1u);
  EXPECT_TRUE(other.out.empty());
  EXPECT_NE(other.err.find("The term 'Get-Process' is not recognized"), std::string::npos) << other.err;
}

TEST_F(PlacedTools, MsinfoWritesItsReportFile) {
  WCHAR temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring report = std::wstring(temp) + L"kvn0123456789abcdef.tmp";
  const run_result result = run(L"\"C:\\Windows\\System32\\msinfo32.exe\" /nfo \"" + report + L"\"");
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  // The tool was given a Windows path; the mapper turns it into the host path that ifstream can
  // open.
  platform::mapped_path mapped;
  ASSERT_EQ(platform::path_mapper::current().map(report, mapped), ERROR_SUCCESS);
  std::ifstream file(mapped.host, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const std::string data = bytes.str();
  ASSERT_GE(data.size(), 2u);
  // FF FE is the byte order mark of UTF-16LE. It is checked as raw bytes, then skipped by the + 2
  // below so that the decoded text starts with the XML header.
  EXPECT_EQ(data.substr(0, 2), "\xFF\xFE");
  const std::string text = platform::to_utf8(platform::from_utf16le_bytes(data.data() + 2, data.size() - 2));
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\"?>\r\n<MsInfo>\r\n")) << text.substr(0, 200);
  EXPECT_NE(text.find("<Category name=\"Running Tasks\">"), std::string::npos);
  // The test itself is running while the tool lists the tasks, so its own process id is a row that
  // must be there.
  EXPECT_NE(text.find("<Process_ID><![CDATA[" + std::to_string(::getpid()) + "]]></Process_ID>"), std::string::npos);
  // Checking the very end catches a report that was cut short.
  EXPECT_TRUE(text.ends_with("</MsInfo>\r\n"));
}

// A name server on a loopback port: answers the reverse name of 127.0.0.1 with
// "localhost", "example.test" with one A record, anything else with NXDOMAIN; or
// stays silent.
class loopback_dns {
 public:
  // Binds UDP to port 0 and reads back the port the kernel chose. The same address structure, now
  // holding that port, is then used for TCP.
  explicit loopback_dns(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // TCP on the same port, for answers that don't fit a datagram.
    tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Another socket may already hold this port for TCP. That is recorded rather than treated as a
    // failure, since most tests here need UDP alone.
    tcp_ok_ = ::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(tcp_fd_, 4) == 0;
    // Started last, because the thread reads the sockets and tcp_ok_ without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread looks at stop_ between polls and so ends soon after. It is joined before the
  // sockets are closed, as it may still be using them.
  ~loopback_dns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(tcp_fd_);
  }
  bool tcp_ok() const { return tcp_ok_; }
  std::uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  int tcp_queries() const { return tcp_queries_; }

 private:
  // The answer to one query; over UDP "big.test" is truncated with no record.
  std::vector<std::uint8_t> answer_to(std::vector<std::uint8_t> query, bool tcp) {
    const auto parsed = parse_dns_message(query);
    // An empty result means that the query can't be answered; over UDP nothing is sent then, and
    // the client runs into its timeout.
    if (!parsed || parsed->questions.empty()) return {};
    const auto& question = parsed->questions[0];
    // Starting from a copy of the query keeps its id and its question, which the client needs to
    // match the answer.
    std::vector<std::uint8_t> answer(query);
    // 0x81 marks a response with recursion desired; 0x80 in the next byte says recursion is
    // available, with response code 0. The nslookup test expects these flags in the printed
    // header.
    answer[2] = 0x81;
    answer[3] = 0x80;
    auto add = [&](std::uint16_t type, std::vector<std::uint8_t> data) {
      // Raises the low byte of the answer count, which is 0 in the query.
      ++answer[7];
      // C0 0C points back to offset 12, where the question's name starts after the header. Then
      // come type, class 1, a lifetime of 0x0E10 = 3600 seconds and the data's length, whose high
      // byte is fixed at 0, so data must stay below 256 bytes. Appending is right as long as the
      // question is the last thing in the query.
      answer.insert(answer.end(), {0xC0, 12, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                   0, 1, 0, 0, 0x0E, 0x10, 0, static_cast<std::uint8_t>(data.size())});
      answer.insert(answer.end(), data.begin(), data.end());
    };
    if (question.name == "1.0.0.127.in-addr.arpa") {
      // A name is written as length and letters: 9 for "localhost", then 0 as its end.
      add(12, {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0});
    } else if (question.name == "example.test") {
      add(1, {192, 0, 2, 7});
    } else if (question.name == "big.test" && !tcp) {
      // 0x81 becomes 0x83 and no record is added, so the client can learn the addresses over TCP
      // alone.
      answer[2] |= 0x02;  // truncated
    } else if (question.name == "big.test") {
      add(1, {192, 0, 2, 8});
      add(1, {192, 0, 2, 9});
    } else {
      // Recursion available as before, with response code 3 in the low bits.
      answer[3] = 0x83;  // NXDOMAIN
    }
    return answer;
  }

  // Serves one query on one connection in the server's own thread; UDP queries wait in the socket
  // meanwhile.
  void serve_tcp() {
    const int connection = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    ++tcp_queries_;
    std::vector<std::uint8_t> framed(2048);
    std::size_t have = 0;
    // Over TCP a message follows its length in two bytes, high byte first: 0 and 26 mean that 28
    // bytes are needed. A read may bring less, so reading goes on until all are there. Forty
    // rounds of at most 50 ms keep a stalled client from holding the thread for more than about
    // two seconds.
    for (int rounds = 0; rounds < 40 && (have < 2 || have < 2u + (framed[0] << 8 | framed[1])); ++rounds) {
      pollfd wait{connection, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(connection, framed.data() + have, framed.size() - have, 0);
      // Also ends the loop when the buffer is full: recv is then given no room and returns 0.
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    // The loop can also end by a timeout or a closed connection, so completeness is tested again
    // before the query is taken apart.
    if (have >= 2 && have >= 2u + (framed[0] << 8 | framed[1])) {
      const auto answer = answer_to({framed.begin() + 2, framed.begin() + 2 + (framed[0] << 8 | framed[1])}, true);
      // The answer gets its own length in front. For "big.test" that is the 26-byte query plus two
      // records of 16 bytes, so 0 and 58.
      std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(answer.size() >> 8), static_cast<std::uint8_t>(answer.size())};
      out.insert(out.end(), answer.begin(), answer.end());
      ::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
    }
    ::close(connection);
  }

  void serve() {
    while (!stop_) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
      // The 50 ms limit is what lets the thread notice stop_ when no query comes. Without a TCP
      // listener only the first entry is polled.
      if (::poll(waits, tcp_ok_ ? 2 : 1, 50) <= 0) continue;
      if (tcp_ok_ && (waits[1].revents & POLLIN)) serve_tcp();
      // After a TCP connection the loop still gets here, as both sockets can be ready in one
      // round.
      if (!(waits[0].revents & POLLIN)) continue;
      std::vector<std::uint8_t> query(512);
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const ssize_t got = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
      // A DNS header alone is 12 bytes; anything shorter is dropped and not counted.
      if (got < 12) continue;
      // Counted before the silent check, so that a test can tell how often a silent server was
      // asked.
      ++queries_;
      if (silent_) continue;
      // Cut to what arrived; the answer is built on this copy, and trailing zeros would end up
      // between question and records.
      query.resize(static_cast<std::size_t>(got));
      const auto answer = answer_to(query, false);
      if (answer.empty()) continue;
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }

  bool silent_;
  int fd_ = -1;
  int tcp_fd_ = -1;
  bool tcp_ok_ = false;
  std::uint16_t port_ = 0;
  // Atomic because the test's thread sets stop_ and reads the counters while the server's thread
  // runs.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<int> tcp_queries_{0};
  std::thread thread_;
};

TEST_F(PlacedTools, NslookupPrintsTheExchangeWithTheServer) {
  loopback_dns server(false);
  const run_result result = run(L"\"C:\\Windows\\System32\\nslookup.exe\" -port=" + std::to_wstring(server.port()) +
                                L" -debug -timeout=2 -type=any example.test 127.0.0.1");
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_TRUE(every_line_ends_in_crlf(result.out));
  // Each part is searched for on its own, so their order is not checked. The first has id = 1,
  // being the first query sent.
  const char* parts[] = {
      "------------\r\nGot answer:\r\n    HEADER:\r\n        opcode = QUERY, id = 1, rcode = NOERROR\r\n"
      "        header flags:  response, want recursion, recursion avail.\r\n"
      "        questions = 1,  answers = 1,  authority records = 0,  additional = 0\r\n\r\n"
      "    QUESTIONS:\r\n        1.0.0.127.in-addr.arpa, type = PTR, class = IN\r\n"
      "    ANSWERS:\r\n    ->  1.0.0.127.in-addr.arpa\r\n        name = localhost\r\n        ttl = 3600 (1 hour)\r\n\r\n------------\r\n"
      "Server:  localhost\r\nAddress:  127.0.0.1\r\n\r\n",
      "        example.test, type = ANY, class = IN\r\n    ANSWERS:\r\n    ->  example.test\r\n"
      "        internet address = 192.0.2.7\r\n        ttl = 3600 (1 hour)\r\n\r\n------------\r\n",
      "example.test\tinternet address = 192.0.2.7\r\n",
  };
  for (const char* part : parts) EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n---\n" << result.out;
  // This line goes to standard error, so a caller who captures standard output alone doesn't see
  // it.
  EXPECT_NE(result.err.find("Non-authoritative answer:"), std::string::npos) << result.err;
}

TEST_F(PlacedTools, NslookupAsksATruncatedAnswerAgainOverTcp) {
  loopback_dns server(false);
  // Without the TCP listener the tool could not get the full answer, so the test stops here
  // instead of blaming the tool.
  ASSERT_TRUE(server.tcp_ok());
  const run_result result = run(L"\"C:\\Windows\\System32\\nslookup.exe\" -port=" + std::to_wstring(server.port()) +
                                L" -timeout=2 big.test. 127.0.0.1");
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  // The reverse lookup fits a datagram, so exactly one question, the one for "big.test", is
  // repeated over TCP.
  EXPECT_EQ(server.tcp_queries(), 1);
  // The UDP answer carries no record, so these two addresses prove that the TCP answer was used.
  EXPECT_NE(result.out.find("Name:    big.test\r\nAddresses:  192.0.2.8\r\n          192.0.2.9\r\n"),
            std::string::npos)
      << result.out;
}

TEST_F(PlacedTools, NslookupGivesUpOnASilentServer) {
  loopback_dns server(true);
  // With -retry=0 a question is sent once, which makes the count of queries below exact; the
  // one-second timeout keeps the test short.
  const run_result result = run(L"\"C:\\Windows\\System32\\nslookup.exe\" -port=" + std::to_wstring(server.port()) +
                                L" -timeout=1 -retry=0 example.test. 127.0.0.1");
  EXPECT_EQ(result.exit_code, 1u);
  EXPECT_NE(result.out.find("DNS request timed out.\r\n    timeout was 1 seconds.\r\n"), std::string::npos)
      << result.out;
  // The reverse lookup got no answer, so the server is shown as UnKnown, and the tool still goes
  // on to ask for the host.
  EXPECT_NE(result.out.find("Server:  UnKnown\r\nAddress:  127.0.0.1\r\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("*** Request to UnKnown timed-out"), std::string::npos) << result.err;
  EXPECT_EQ(server.queries(), 2);  // the server's name, then the host
}

}  // namespace
}  // namespace kvn::system_tools
