// The packet-responder test against a local service: the configuration download
// over HTTPS (a loopback TLS server trusted by the test's machine) and the TCP and
// UDP exchanges with loopback responders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json/json.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/packet_responder.h"
#include "framework/core/base64.h"
#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/gpb/packet_responder/packet_responder_messages.h"
#include "platform/http/trust_store.h"
#include "testing/https_server.h"

namespace {

using kvn::net_diag::packet_responder;
using kvn::net_diag::packet_responder_test_result;
using kvn::net_diag::test_stopper;
using kvn::testing::https_test_server;
using kvn::testing::loopback_connection;
using kvn::testing::received_request;
using namespace std::chrono_literals;
namespace pr = kvn::gpb::packet_responder::proto;

// Records what the tests log, with the code of a logged framework error.
class capturing_logger final : public kvn::mi::Exportable<kvn::log::ILogger> {
 public:
  struct record {
    int level;
    std::string text;
    int code;  // of a logged kvn::exceptions::error, else 0
  };
  void LogExceptionW(int level, const kvn::log::Location&, const std::exception& e, std::wstring_view text) override {
    add(level, kvn::to_narrow(std::wstring(text)) + " " + e.what(), code_of(e));
  }
  void LogException(int level, const kvn::log::Location&, const std::exception& e, std::string_view text) override {
    add(level, std::string(text) + " " + e.what(), code_of(e));
  }
  void LogW(int level, const kvn::log::Location&, std::wstring_view text) override {
    add(level, kvn::to_narrow(std::wstring(text)), 0);
  }
  void Log(int level, const kvn::log::Location&, std::string_view text) override { add(level, std::string(text), 0); }
  kvn::log::LogLine CreateLine(int level, const kvn::log::Location& location) override {
    return kvn::log::LogLine(nullptr, level, location);
  }
  std::string FormatException(const std::exception& e) override { return e.what(); }
  void SetRecordListOutput(int, std::uint64_t) override {}
  void SetDebugOutputLevel(int) override {}
  int GetFileLevel() override { return 0; }
  void SetFileLevel(int) override {}
  void SetFlushLevel(int) override {}
  void AddLogFile(const wchar_t*, std::int64_t, int) override {}
  void SetStreamOutput(std::FILE*, int) override {}
  std::vector<std::vector<std::wstring>> GetRecentRecords() override { return {}; }
  void StartAsyncWriter() override {}
  bool IsEnabled(int) override { return true; }
  const std::wstring& GetLogFilePath() override { return path_; }

  std::vector<record> taken() {
    std::lock_guard guard(lock_);
    return records_;
  }
  bool has(const std::string& containing) {
    for (const auto& r : taken())
      if (r.text.find(containing) != std::string::npos) return true;
    return false;
  }

 private:
  static int code_of(const std::exception& e) {
    const auto* error = dynamic_cast<const kvn::exceptions::error*>(&e);
    return error ? error->code() : 0;
  }
  void add(int level, std::string text, int code) {
    std::lock_guard guard(lock_);
    records_.push_back({level, std::move(text), code});
  }
  std::mutex lock_;
  std::vector<record> records_;
  std::wstring path_;
};

std::string b64(const std::string& bytes) {
  return kvn::to_narrow(kvn::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()));
}

// {"<id>": {"endpoints": [...]}}
std::string config_text(const std::string& id, const Json::Value& endpoints) {
  Json::Value root;
  root[id]["endpoints"] = endpoints;
  return Json::FastWriter().write(root);
}

Json::Value endpoint(const char* protocol, std::uint32_t port, std::uint32_t timeout,
                     const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>& exchanges) {
  Json::Value e;
  e["protocol"] = protocol;
  e["port"] = port;
  e["timeout"] = timeout;
  e["exchange"] = Json::Value(Json::arrayValue);
  for (const auto& [requests, responses] : exchanges) {
    Json::Value x;
    x["request"] = Json::Value(Json::arrayValue);
    x["response"] = Json::Value(Json::arrayValue);
    for (const auto& r : requests) x["request"].append(b64(r));
    for (const auto& r : responses) x["response"].append(b64(r));
    e["exchange"].append(x);
  }
  return e;
}

// The packet-responder service's configuration download: answers POST
// "/v1/context" with the configurations set for the requested context (an empty
// answer for an unknown one) and records every request.
class configuration_service {
 public:
  configuration_service() {
    server_.trust_in(kvn::platform::machine_ca_file());
    kvn::net_diag::detail::set_packet_responder_address_for_testing(L"localhost", server_.port());
  }
  ~configuration_service() { kvn::net_diag::detail::set_packet_responder_address_for_testing(L"", 0); }

  void set(const std::string& context, const std::vector<std::pair<std::string, std::string>>& configs) {
    pr::DownloadContextResponse answer;
    for (const auto& [id, content] : configs) {
      auto* c = answer.add_config();
      c->set_config_id(id);
      c->set_content(content);
    }
    std::lock_guard guard(lock_);
    answers_[context] = answer.SerializeAsString();
  }
  void stall() { stall_ = true; }

  // Waits (at most 20 s) until `count` requests came; the requests so far.
  std::vector<received_request> wait_for(std::size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 20s, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void serve(loopback_connection& c) {
    received_request r;
    while (c.read_request(r)) {
      pr::DownloadContextRequest request;
      request.ParseFromString(r.body);
      std::string answer;
      {
        std::lock_guard guard(lock_);
        requests_.push_back(r);
        answer = answers_[request.context()];
      }
      changed_.notify_all();
      if (stall_) {
        c.wait_for_close(15000);
        return;
      }
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> answers_;
  std::vector<received_request> requests_;
  std::atomic<bool> stall_{false};
  https_test_server server_{[this](loopback_connection& c) { serve(c); }};
};

sockaddr_in loopback_address(const char* ip, std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::uint16_t port_of(int s) {
  sockaddr_in a{};
  socklen_t size = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// A socket bound on a loopback address, closed at the end.
struct bound_socket {
  int fd;
  bound_socket(int type, const char* ip) : fd(::socket(AF_INET, type, 0)) {
    const sockaddr_in a = loopback_address(ip);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0) << ip;
  }
  ~bound_socket() { ::close(fd); }
  std::uint16_t port() const { return port_of(fd); }
};

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// A TCP responder on 127.0.0.1: each connection is given to `serve` on the
// responder's thread.
class tcp_responder {
 public:
  explicit tcp_responder(std::function<void(int)> serve) : serve_(std::move(serve)) {
    ::listen(listener_.fd, 4);
    thread_ = std::thread([this] {
      while (!stopping_.load()) {
        if (!readable(listener_.fd, 50)) continue;
        const int c = ::accept(listener_.fd, nullptr, nullptr);
        if (c < 0) continue;
        serve_(c);
        ::close(c);
      }
    });
  }
  ~tcp_responder() {
    stopping_.store(true);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  bound_socket listener_{SOCK_STREAM, "127.0.0.1"};
  std::function<void(int)> serve_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string read_exactly(int fd, std::size_t count) {
  std::string out;
  char buffer[256];
  while (out.size() < count && readable(fd, 5000)) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Answers "ping" with "pong" in two segments, then "again" with "AGAIN".
void tcp_script(int c) {
  if (read_exactly(c, 4) != "ping") return;
  ::send(c, "po", 2, 0);
  std::this_thread::sleep_for(50ms);
  ::send(c, "ng", 2, 0);
  if (read_exactly(c, 5) == "again") ::send(c, "AGAIN", 5, 0);
}

// A UDP responder on 127.0.0.1 that answers each datagram from a second socket, so
// the answers come from another port than the one the test sent to. With
// `foreign_first`, a datagram of another sender (127.0.0.2) reaches the test first.
class udp_responder {
 public:
  explicit udp_responder(bool foreign_first) : foreign_first_(foreign_first) {
    thread_ = std::thread([this] {
      char buffer[512];
      while (!stopping_.load()) {
        for (int fd : {first_.fd, second_.fd}) {
          if (!readable(fd, 25)) continue;
          sockaddr_in from{};
          socklen_t size = sizeof(from);
          const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
          if (n <= 0) continue;
          std::string text(buffer, static_cast<std::size_t>(n));
          {
            std::lock_guard guard(lock_);
            received_.push_back((fd == first_.fd ? "first:" : "second:") + text);
          }
          if (foreign_first_) {
            ::sendto(foreign_.fd, "XXXX", 4, 0, reinterpret_cast<sockaddr*>(&from), size);
            std::this_thread::sleep_for(50ms);
          }
          for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          ::sendto(second_.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
      }
    });
  }
  ~udp_responder() {
    stopping_.store(true);
    thread_.join();
  }
  std::uint16_t port() const { return first_.port(); }
  std::vector<std::string> received() {
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  bool foreign_first_;
  bound_socket first_{SOCK_DGRAM, "127.0.0.1"};
  bound_socket second_{SOCK_DGRAM, "127.0.0.1"};
  bound_socket foreign_{SOCK_DGRAM, "127.0.0.2"};
  std::mutex lock_;
  std::vector<std::string> received_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct PacketResponderTest : ::testing::Test {
  configuration_service service;
  std::shared_ptr<capturing_logger> logs = std::make_shared<capturing_logger>();

  packet_responder_test_result run(packet_responder& test, const std::wstring& context, const std::wstring& id) {
    test_stopper stopper;
    return test.execute_test(context, id, stopper);
  }
};

TEST_F(PacketResponderTest, CreationDownloadsNetworkDiagnosticsWithTheServicesHeaders) {
  packet_responder test(logs);
  const auto requests = service.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/context");
  EXPECT_EQ(requests[0].header("Rovo-Version"), "0");
  EXPECT_EQ(requests[0].header("Rovo-Header-Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, std::string("\x0A\x13") + "network-diagnostics");
}

TEST_F(PacketResponderTest, TcpAndUdpExchangesPassEndToEnd) {
  tcp_responder tcp(tcp_script);
  udp_responder udp(false);
  Json::Value endpoints(Json::arrayValue);
  endpoints.append(endpoint("tcp", tcp.port(), 5000, {{{"ping"}, {"pong"}}, {{"again"}, {"AGAIN"}}}));
  // A port beyond 16 bits addresses its low 16 bits.
  endpoints.append(endpoint("udp", udp.port() + 65536u, 5000, {{{"one"}, {"ONE"}}, {{"two", "three"}, {"TWO", "THREE"}}}));
  Json::Value nothing(Json::arrayValue);
  nothing.append(endpoint("tcp", tcp.port(), 5000, {}));
  service.set("network-diagnostics", {{"both", config_text("both", endpoints)},
                                      {"no-exchange", config_text("no-exchange", nothing)},
                                      {"empty", config_text("empty", Json::Value(Json::arrayValue))}});
  packet_responder test(logs);
  for (const wchar_t* id : {L"both", L"no-exchange", L"empty"}) {
    const auto result = run(test, L"network-diagnostics", id);
    EXPECT_EQ(result.code, 0) << kvn::to_narrow(result.message) << " " << kvn::to_narrow(id);
    EXPECT_EQ(result.message, L"");
  }
  // The first datagram went to the responder's port, the later ones to the port
  // it answered from.
  EXPECT_EQ(udp.received(), (std::vector<std::string>{"first:one", "second:two", "second:three"}));
}

TEST_F(PacketResponderTest, UdpTakesAnswersOnlyFromTheRespondersAddress) {
  udp_responder udp(true);
  Json::Value endpoints(Json::arrayValue);
  endpoints.append(endpoint("udp", udp.port(), 5000, {{{"abcd"}, {"ABCD"}}, {{"efgh"}, {"EFGH"}}}));
  service.set("network-diagnostics", {{"udp", config_text("udp", endpoints)}});
  packet_responder test(logs);
  const auto result = run(test, L"network-diagnostics", L"udp");
  EXPECT_EQ(result.code, 0) << kvn::to_narrow(result.message);
  EXPECT_EQ(udp.received(), (std::vector<std::string>{"first:abcd", "second:efgh"}))
      << "the later request went to the responder, not to the other sender";
  EXPECT_TRUE(logs->has("Dropped a datagram from '127.0.0.2'"));
}

TEST_F(PacketResponderTest, FailuresOfTheExchangesAreResults) {
  tcp_responder tcp([](int c) {
    const std::string got = read_exactly(c, 4);
    if (got == "slow") {
      std::this_thread::sleep_for(300ms);
      ::send(c, "late", 4, 0);
    } else if (got == "diff") {
      ::send(c, "DIFF", 4, 0);
    }
    // "shut": closes without an answer.
  });
  udp_responder udp(false);
  const std::string unused = std::to_string(kvn::testing::unused_loopback_port());
  struct Case {
    const char* id;
    Json::Value endpoint;
    std::int32_t code;
    const wchar_t* message;
  };
  const Case cases[] = {
      {"poll", endpoint("tcp", tcp.port(), 0, {{{"slow"}, {"late"}}}), 1460,
       L"Communication with packet-responder timed out."},
      {"content", endpoint("tcp", tcp.port(), 5000, {{{"diff"}, {"same"}}}), 13,
       L"Packet responder returned unexpected content"},
      {"closed", endpoint("tcp", tcp.port(), 5000, {{{"shut"}, {"more"}}}), 1236,
       L"Connection to packet-responder has been closed."},
      {"refused", endpoint("tcp", static_cast<std::uint32_t>(std::stoul(unused)), 5000, {}), 10061,
       L"Failed to connect on packet-responder's socket"},
      {"long datagram", endpoint("udp", udp.port(), 5000, {{{"0123456789"}, {"0123"}}}), 10040,
       L"Failed to receive data from packet responder"},
  };
  std::vector<std::pair<std::string, std::string>> configs;
  for (const auto& c : cases) {
    Json::Value list(Json::arrayValue);
    list.append(c.endpoint);
    configs.emplace_back(c.id, config_text(c.id, list));
  }
  service.set("network-diagnostics", configs);
  packet_responder test(logs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto result = run(test, L"network-diagnostics", kvn::to_wide(c.id));
    EXPECT_EQ(result.code, c.code) << kvn::to_narrow(result.message);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST_F(PacketResponderTest, AnInvalidConfigurationFailsTheDownloadAndTheTestIsNotFound) {
  Json::Value upper(Json::arrayValue);
  upper.append(endpoint("TCP", 80, 1000, {}));
  Json::Value good(Json::arrayValue);
  good.append(endpoint("tcp", 80, 1000, {}));
  service.set("network-diagnostics", {});
  service.set("ctx", {{"good", config_text("good", good)}, {"upper", config_text("upper", upper)}});
  packet_responder test(logs);
  for (const wchar_t* id : {L"good", L"upper"}) {
    const auto result = run(test, L"ctx", id);
    EXPECT_EQ(result.code, 1168);
    EXPECT_EQ(result.message, std::wstring(L"Test hasn't been found in config, most likely not downloaded. Context: ctx ID: ") + id);
  }
  // Each test asked for the context anew: the failed download stored nothing.
  EXPECT_EQ(service.wait_for(3).size(), 3u);
  int invalid = 0;
  for (const auto& r : logs->taken())
    if (r.code == 13 && r.level == 7 && r.text.find("packet-responder endpoint: invalid communication protocol!") !=
                                            std::string::npos)
      ++invalid;
  EXPECT_EQ(invalid, 2);
  EXPECT_TRUE(logs->has("kvn exception caught during download of packet-responder configurations."));
}

// The configuration answer is bounded: one past the limit fails the download as a
// bad answer (code 13), and nothing of it is stored.
TEST_F(PacketResponderTest, AnAnswerPastTheSizeLimitFailsTheDownload) {
  Json::Value endpoints(Json::arrayValue);
  endpoints.append(endpoint("tcp", 80, 1000, {}));
  Json::Value padded;
  padded["big"]["endpoints"] = endpoints;
  padded["padding"] = std::string(kvn::net_diag::max_configuration_answer_size, 'p');
  service.set("network-diagnostics", {});
  service.set("ctx", {{"big", Json::FastWriter().write(padded)}});
  packet_responder test(logs);
  EXPECT_EQ(run(test, L"ctx", L"big").code, 1168);
  bool bad_answer = false;
  for (const auto& r : logs->taken()) bad_answer = bad_answer || (r.code == 13 && r.level == 7);
  EXPECT_TRUE(bad_answer);
  EXPECT_TRUE(logs->has("kvn exception caught during download of packet-responder configurations."));
}

TEST_F(PacketResponderTest, AStoppedStopperEndsAWaitForData) {
  std::atomic<bool> asked{false};
  tcp_responder tcp([&](int c) {
    read_exactly(c, 4);
    asked.store(true);
    readable(c, 10000);  // no answer until the test goes away
  });
  Json::Value endpoints(Json::arrayValue);
  endpoints.append(endpoint("tcp", tcp.port(), 30000, {{{"wait"}, {"neve"}}}));
  service.set("network-diagnostics", {{"wait", config_text("wait", endpoints)}});
  packet_responder test(logs);
  test_stopper stopper;
  std::thread stop([&] {
    while (!asked.load()) std::this_thread::sleep_for(10ms);
    stopper.stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = test.execute_test(L"network-diagnostics", L"wait", stopper);
  stop.join();
  EXPECT_EQ(result.code, 1223);
  EXPECT_EQ(result.message, L"Cancel has been requested during test execution.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The destruction cuts the download short: that is no failure of the service and
// no later try comes, so it is said once below the warning level.
TEST_F(PacketResponderTest, DestroyingDuringADownloadReturnsPromptlyAndBlamesNoOne) {
  service.stall();
  auto test = std::make_unique<packet_responder>(logs);
  ASSERT_EQ(service.wait_for(1).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  test.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the destruction waited for the download";
  int cut = 0;
  for (const auto& r : logs->taken()) {
    EXPECT_LT(r.level, 5) << r.text;
    if (r.text.find("Download of packet-responder configurations for context 'network-diagnostics' was cut short: "
                    "the test ended before its download finished.") != std::string::npos) {
      ++cut;
      EXPECT_EQ(r.level, 2);
    }
  }
  EXPECT_EQ(cut, 1);
  EXPECT_FALSE(logs->has("Will try again later"));
}

}  // namespace
