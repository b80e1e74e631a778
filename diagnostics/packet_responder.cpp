#include "diagnostics/packet_responder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "framework/core/base64.h"
#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/gpb/packet_responder/packet_responder_messages.h"
#include "framework/log/log.h"
#include "framework/net/buffer_stealer.h"
#include "framework/net/http_client.h"
#include "framework/net/streams.h"
#include "framework/tasklib/cancellation.h"
#include "platform/net/sockets.h"

namespace kvn::net_diag {

namespace ws = kvn::platform::winsock;
using kvn::log::WriteFormatted;
namespace level = kvn::log::level;

namespace {

constexpr std::int32_t error_invalid_data = 13;        // ERROR_INVALID_DATA
constexpr std::int32_t error_not_found = 1168;         // ERROR_NOT_FOUND
constexpr std::int32_t error_connection_closed = 1236;  // ERROR_CONNECTION_ABORTED
constexpr std::uint32_t protocol_tcp = 6;
constexpr std::uint32_t protocol_udp = 17;

const wchar_t* const cancelled_message = L"Cancel has been requested during test execution.";
constexpr const char* cut_download_text =
    "Download of packet-responder configurations for context '{}' was cut short: the test ended before its "
    "download finished.";

struct service_address {
  std::wstring host = packet_responder_host;
  std::uint16_t port = packet_responder_download_port;
};

std::mutex g_address_lock;

// The service's address. Built once and never destroyed: a test run at exit (an
// exit action) still sets and reads it.
service_address& stored_address() {
  static service_address& value = *new service_address();
  return value;
}

service_address current_address() {
  std::lock_guard guard(g_address_lock);
  return stored_address();
}

struct download_cancellation final : kvn::tasklib::cancellation_base {};

// A socket closed at scope end.
class socket_holder {
 public:
  socket_holder() = default;
  explicit socket_holder(SOCKET s) : socket_(s) {}
  ~socket_holder() { reset(); }
  socket_holder(const socket_holder&) = delete;
  socket_holder& operator=(const socket_holder&) = delete;
  SOCKET get() const { return socket_; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }
  void reset(SOCKET s = INVALID_SOCKET) {
    if (socket_ != INVALID_SOCKET) ws::closesocket(socket_);
    socket_ = s;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace

namespace detail {

void set_packet_responder_address_for_testing(const std::wstring& host, std::uint16_t download_port) {
  std::lock_guard guard(g_address_lock);
  stored_address() = host.empty() ? service_address{} : service_address{host, download_port};
}

}  // namespace detail

namespace packet_responder_config {

std::vector<std::uint8_t> decode_bytes(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (char c : text)
    if (c != '\n') wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  if (wide.empty() || wide.size() % 4 != 0) return {};
  return kvn::base64_decode(wide.data(), wide.size());
}

namespace {

std::vector<std::vector<std::uint8_t>> read_strings(const Json::Value& list) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& item : list) out.push_back(decode_bytes(item.asString()));
  return out;
}

}  // namespace

test_configuration read(const Json::Value& configuration) {
  if (!configuration.isObject() || !configuration.isMember("endpoints") || !configuration["endpoints"].isArray())
    throw kvn::exceptions::error(error_invalid_data, "packet-responder config: endpoint array expected!");
  test_configuration out;
  for (const auto& item : configuration["endpoints"]) {
    if (!item.isObject() || !item.isMember("protocol") || !item.isMember("port") || !item.isMember("timeout") ||
        !item.isMember("exchange"))
      throw kvn::exceptions::error(error_invalid_data, "packet-responder endpoint: invalid received json!");
    endpoint e;
    const Json::Value& protocol = item["protocol"];
    if (protocol.isString() && protocol.asString() == "tcp") {
      e.protocol = protocol_tcp;
    } else if (protocol.isString() && protocol.asString() == "udp") {
      e.protocol = protocol_udp;
    } else {
      throw kvn::exceptions::error(error_invalid_data, "packet-responder endpoint: invalid communication protocol!");
    }
    e.port = item["port"].asUInt();
    e.timeout = item["timeout"].asUInt();
    const Json::Value& exchanges = item["exchange"];
    if (exchanges.isArray() || exchanges.isObject()) {
      for (const auto& x : exchanges) {
        if (!x.isObject() || !x.isMember("request") || !x.isMember("response"))
          throw kvn::exceptions::error(error_invalid_data, "packet-responder exchange: invalid received json!");
        e.exchanges.push_back(exchange{read_strings(x["request"]), read_strings(x["response"])});
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace packet_responder_config

std::unique_ptr<packet_responder_intf> packet_responder::factory::create(std::shared_ptr<kvn::log::ILogger> logger) {
  return std::make_unique<packet_responder>(std::move(logger));
}

packet_responder::packet_responder(std::shared_ptr<kvn::log::ILogger> logger)
    : logging_base("net_diag", std::move(logger)),
      resolver_(std::make_unique<resolver>(this->logger())),
      download_cancellation_(std::make_shared<download_cancellation>()) {
  worker_ = std::thread([this] { worker_loop(); });
  {
    std::lock_guard guard(mutex_);
    pending_.insert(L"network-diagnostics");
  }
  worker_wake_.notify_all();
}

packet_responder::~packet_responder() {
  {
    std::lock_guard guard(mutex_);
    stopping_.store(true);
  }
  // A download may wait for its answer up to the HTTP receive time-out; cancelling
  // it lets the worker end now.
  download_cancellation_->cancel();
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void packet_responder::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    worker_wake_.wait(lock, [this] { return !pending_.empty() || stopping_.load(); });
    if (stopping_.load()) {
      download_finished_.notify_all();
      return;
    }
    const std::wstring context = *pending_.begin();
    lock.unlock();
    download(context);
    lock.lock();
    pending_.erase(context);
    download_finished_.notify_all();
  }
}

void packet_responder::download(const std::wstring& context) {
  try {
    auto headers = std::make_shared<kvn::net::HttpHeaders>();
    headers->Add("Rovo-Version", "0");
    headers->Add("Rovo-Header-Content-Type", "application/json");

    kvn::gpb::packet_responder::proto::DownloadContextRequest message;
    message.set_context(kvn::to_narrow(context));
    const std::string body = message.SerializeAsString();

    const service_address address = current_address();
    const std::string url_text = fmt::format("https://{}:{}/v1/context", kvn::to_narrow(address.host), address.port);

    kvn::net::HttpRequest request;
    request.Url = kvn::net::Url::Parse(kvn::to_wide(url_text));
    request.Method = kvn::net::Post;
    request.Cancellation = download_cancellation_;
    request.RequestHeaders = headers;
    request.RequestBody = std::make_shared<kvn::net::ContainerRefInputStream<std::string>>(body);
    // The answer is bounded: one past the limit fails the download as a bad answer.
    auto response = std::make_shared<kvn::vw::BufferStealer>(max_configuration_answer_size);
    request.ResponseBody = response;

    const auto handler = kvn::net::HttpClient::Instance().handler.load();
    if (!handler) throw kvn::exceptions::error("The HTTP client has no message handler.");
    std::shared_ptr<void> extra;
    const kvn::net::HttpResult result = handler->Perform(request, extra);
    WriteFormatted(logger(), level::info, location("3C81F0A2", __LINE__), "Result code from packet-responder: {}",
                   result.StatusCode);
    if (result.StatusCode < 200 || result.StatusCode > 299) return;

    kvn::gpb::packet_responder::proto::DownloadContextResponse answer;
    answer.ParseFromString(response->StealText());
    context_map tests;
    for (const auto& config : answer.config()) {
      Json::Reader reader;
      Json::Value root;
      reader.parse(config.content(), root, true);
      const Json::Value& root_ref = root;
      const Json::Value& member = root_ref[config.config_id()];
      const std::wstring id = kvn::to_wide(config.config_id());
      if (tests.count(id) != 0) continue;
      tests.emplace(id, packet_responder_config::read(member));
    }

    std::unique_lock hold(store_mutex_);
    store_.emplace(context, std::move(tests));
  } catch (const kvn::exceptions::error& e) {
    if (cut_by_destruction(context, e)) return;
    kvn::log::LogExceptionText(logger(), level::error, location("3C81F0A3", __LINE__), e,
                               "kvn exception caught during download of packet-responder configurations. Will try "
                               "again later.");
  } catch (const Json::Exception& e) {
    if (cut_by_destruction(context, e)) return;
    WriteFormatted(logger(), level::error, location("3C81F0A4", __LINE__),
                   "JSON exception caught during download of packet-responder configurations. Configuration "
                   "contains error or our parsing is bugged, '{}'",
                   e.what());
  } catch (const std::exception& e) {
    if (cut_by_destruction(context, e)) return;
    WriteFormatted(logger(), level::error, location("3C81F0A5", __LINE__),
                   "STL exception caught during download of packet-responder configurations. Internal error. '{}'",
                   e.what());
  } catch (...) {
    // The task library's cancellation and other throws must not end the worker.
    if (stopping_.load()) {
      WriteFormatted(logger(), level::info, location("3C81F0B9", __LINE__), cut_download_text, context);
      return;
    }
    WriteFormatted(logger(), level::error, location("3C81F0A6", __LINE__),
                   "Unknown exception caught during download of packet-responder configurations.");
  }
}

// The destructor cuts a download in progress rather than waiting for it (see
// ~packet_responder): the error the download then ends with, whatever its code,
// is the object's own doing and not a failure of the service, and no later try
// will come. It is said once, below the warning level, with the error attached.
bool packet_responder::cut_by_destruction(const std::wstring& context, const std::exception& e) {
  if (!stopping_.load()) return false;
  kvn::log::LogExceptionText(logger(), level::info, location("3C81F0B8", __LINE__), e,
                             kvn::log::FormatMessage(cut_download_text, context));
  return true;
}

const packet_responder_config::test_configuration* packet_responder::find_test(const std::wstring& context,
                                                                               const std::wstring& test_id,
                                                                               bool log_missing) const {
  const auto stored = store_.find(context);
  if (stored == store_.end()) return nullptr;
  const auto test = stored->second.find(test_id);
  if (test == stored->second.end()) {
    if (log_missing)
      WriteFormatted(logger(), level::warning, location("3C81F0A7", __LINE__),
                     "packet-responder test_id '{}' haven't been found.", test_id);
    return nullptr;
  }
  return &test->second;
}

packet_responder_test_result packet_responder::cancelled() {
  WriteFormatted(logger(), level::debug, location("3C81F0A8", __LINE__), "Packet-responder test has been cancelled.");
  return {error_cancelled, cancelled_message};
}

packet_responder_test_result packet_responder::execute_test(const std::wstring& context, const std::wstring& test_id,
                                                            const test_stopper& stopper) {
  const std::wstring host = current_address().host;
  const resolve_test_result resolved = resolver_->execute(host, std::chrono::milliseconds(1000), 0, stopper);
  if (resolved.code != 0 || resolved.addresses.empty()) {
    WriteFormatted(logger(), level::warning, location("3C81F0A9", __LINE__), "Packet responder host wasn't resolved!");
    return {resolved.code, L"Couldn't resolve host: " + host};
  }
  // The endpoints use IPv4 sockets: the first IPv4 address of the answer.
  const auto v4 = std::find_if(resolved.addresses.begin(), resolved.addresses.end(),
                               [](const ip_address& a) { return a.family == family_ipv4; });
  if (v4 == resolved.addresses.end()) {
    WriteFormatted(logger(), level::warning, location("3C81F0AA", __LINE__), "Packet responder host wasn't resolved!");
    return {WSANO_DATA, L"Couldn't resolve host: " + host};
  }
  const std::uint8_t address[4] = {v4->bytes[0], v4->bytes[1], v4->bytes[2], v4->bytes[3]};

  std::shared_lock hold(store_mutex_);
  const packet_responder_config::test_configuration* test = find_test(context, test_id, true);
  if (test == nullptr) {
    WriteFormatted(logger(), level::debug, location("3C81F0AB", __LINE__),
                   "Requesting download of test, context = '{}', config = '{}'", context, test_id);
    hold.unlock();
    // The wake-up takes the mutex, so it can't slip between a waiter's check and its wait.
    auto wake = stopper.register_callback([this] {
      { std::lock_guard guard(mutex_); }
      download_finished_.notify_all();
    });
    std::unique_lock lock(mutex_);
    pending_.insert(context);
    worker_wake_.notify_all();
    download_finished_.wait(lock, [&] {
      return stopper.stopped() || pending_.count(context) == 0 || stopping_.load();
    });
    if (stopper.stopped() || stopping_.load()) return {error_cancelled, cancelled_message};
    hold.lock();
    test = find_test(context, test_id, false);
    lock.unlock();
    wake.reset();
    if (test == nullptr)
      return {error_not_found, L"Test hasn't been found in config, most likely not downloaded. Context: " + context +
                                   L" ID: " + test_id};
  }

  WriteFormatted(logger(), level::debug, location("3C81F0AC", __LINE__),
                 "Executing packet_responder test, context = '{}', config = '{}'", context, test_id);

  // A TCP socket connected to itself: the stop callback's bytes make it readable,
  // which ends a wait for data.
  socket_holder cancel_socket;
  {
    socket_holder s(ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const char* failure = nullptr;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(self);
    if (s.get() == INVALID_SOCKET) {
      failure = "Failed to create cancellation socket. (0x{:08X})";
    } else if (ws::bind(s.get(), reinterpret_cast<sockaddr*>(&self), sizeof(self)) == SOCKET_ERROR) {
      failure = "Failed to bind cancellation socket. (0x{:08X})";
    } else if (ws::getsockname(s.get(), reinterpret_cast<sockaddr*>(&self), &size) == SOCKET_ERROR) {
      failure = "Failed to get name of cancel socket. (0x{:08X})";
    } else if (ws::connect(s.get(), reinterpret_cast<sockaddr*>(&self), sizeof(self)) == SOCKET_ERROR) {
      failure = "Failed to connect cancellation socket to itself. (0x{:08X})";
    }
    if (failure != nullptr) {
      WriteFormatted(logger(), level::error, location("3C81F0AD", __LINE__), failure,
                     static_cast<std::uint32_t>(WSAGetLastError()));
      WriteFormatted(logger(), level::error, location("3C81F0AE", __LINE__),
                     "Creating of cancellation socket has failed. It won't be possible to cancel the test.");
    } else {
      cancel_socket.reset(s.release());
    }
  }
  std::shared_ptr<kvn::types::registrator_intf> cancel_registration;
  if (cancel_socket.get() != INVALID_SOCKET) {
    const SOCKET target = cancel_socket.get();
    cancel_registration = stopper.register_callback([target] { ws::sendto(target, "cancel", 7, 0, nullptr, 0); });
  }

  for (const auto& endpoint : *test) {
    packet_responder_test_result result = run_endpoint(endpoint, address, cancel_socket.get(), stopper);
    if (result.code != 0) return result;
  }
  return {};
}

packet_responder_test_result packet_responder::run_endpoint(const packet_responder_config::endpoint& endpoint,
                                                            const std::uint8_t (&address)[4], int cancel_socket,
                                                            const test_stopper& stopper) {
  const bool tcp = endpoint.protocol == protocol_tcp;
  socket_holder s(ws::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, static_cast<int>(endpoint.protocol)));
  if (s.get() == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    WriteFormatted(logger(), level::error, location("3C81F0AF", __LINE__), "Failed to create socket (0x{:08X})",
                   static_cast<std::uint32_t>(error));
    return {error, L"Failed to create socket"};
  }
  sockaddr_in responder{};
  responder.sin_family = AF_INET;
  responder.sin_port = htons(static_cast<std::uint16_t>(endpoint.port & 0xFFFF));
  std::memcpy(&responder.sin_addr, address, 4);
  sockaddr_in destination = responder;

  if (tcp && ws::connect(s.get(), reinterpret_cast<sockaddr*>(&destination), sizeof(destination)) == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    WriteFormatted(logger(), level::warning, location("3C81F0B0", __LINE__),
                   "Failed to connect on packet-responder's socket (0x{:08X})", static_cast<std::uint32_t>(error));
    return {error, L"Failed to connect on packet-responder's socket"};
  }

  for (const auto& exchange : endpoint.exchanges) {
    for (const auto& bytes : exchange.requests) {
      if (stopper.stopped()) return cancelled();
      if (ws::sendto(s.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                     reinterpret_cast<sockaddr*>(&destination), sizeof(destination)) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        WriteFormatted(logger(), level::warning, location("3C81F0B1", __LINE__),
                       "Failed to send data to packet responder's socket (0x{:08X})",
                       static_cast<std::uint32_t>(error));
        return {error, L"Failed to send data to packet responder's socket"};
      }
    }
    for (const auto& expected : exchange.responses) {
      std::vector<std::uint8_t> buffer(expected.size(), 0);
      std::size_t received = 0;
      while (received < buffer.size()) {
        // One wait for data; a datagram of another sender, which is dropped, does
        // not restart its clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(endpoint.timeout);
        int got = 0;
        for (;;) {
          const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                     deadline - std::chrono::steady_clock::now());
          const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
          timeval wait{static_cast<time_t>(left_us / 1000000), static_cast<suseconds_t>(left_us % 1000000)};
          fd_set readable;
          FD_ZERO(&readable);
          FD_SET(s.get(), &readable);
          if (cancel_socket != INVALID_SOCKET) FD_SET(cancel_socket, &readable);
          const int ready = ws::select(std::max<int>(s.get(), cancel_socket) + 1, &readable, nullptr, nullptr, &wait);
          if (ready == 0) {
            WriteFormatted(logger(), level::debug, location("3C81F0B2", __LINE__), "'select' timed out.");
            return {error_timeout, L"Communication with packet-responder timed out."};
          }
          if (ready == SOCKET_ERROR) {
            const int error = WSAGetLastError();
            WriteFormatted(logger(), level::error, location("3C81F0B3", __LINE__),
                           "'select' method failed. (0x{:08X})", static_cast<std::uint32_t>(error));
            return {error, L"Failed selecting data from response."};
          }
          // Only the cancellation socket is readable when the test is being stopped.
          if (stopper.stopped() || !FD_ISSET(s.get(), &readable)) return cancelled();

          sockaddr_in from{};
          int from_size = sizeof(from);
          got = ws::recvfrom(s.get(), reinterpret_cast<char*>(buffer.data() + received),
                             static_cast<int>(buffer.size() - received), 0, reinterpret_cast<sockaddr*>(&from),
                             &from_size);
          const int error = got == SOCKET_ERROR ? WSAGetLastError() : 0;
          if (!tcp && (got != SOCKET_ERROR || error == WSAEMSGSIZE)) {
            // Only the responder's own address may answer (its port may change);
            // a datagram of any other sender is dropped and the wait goes on.
            if (from.sin_family != AF_INET || std::memcmp(&from.sin_addr, address, 4) != 0) {
              WriteFormatted(logger(), level::warning, location("3C81F0B4", __LINE__),
                             "Dropped a datagram from '{}', not the packet responder.",
                             to_text(make_ipv4(reinterpret_cast<const std::uint8_t(&)[4]>(from.sin_addr))));
              continue;
            }
            destination = from;
          }
          if (got == 0) {
            WriteFormatted(logger(), level::debug, location("3C81F0B5", __LINE__),
                           "Connection to packet-responder has been closed.");
            return {error_connection_closed, L"Connection to packet-responder has been closed."};
          }
          if (got == SOCKET_ERROR) {
            WriteFormatted(logger(), level::error, location("3C81F0B6", __LINE__),
                           "Failed to receive data from packet responder (0x{:08X})", static_cast<std::uint32_t>(error));
            return {error, L"Failed to receive data from packet responder"};
          }
          break;
        }
        received += static_cast<std::size_t>(got);
      }
      if (buffer != expected) {
        WriteFormatted(logger(), level::debug, location("3C81F0B7", __LINE__),
                       "Packet responder returned unexpected content");
        return {error_invalid_data, L"Packet responder returned unexpected content"};
      }
    }
  }
  return {};
}

}  // namespace kvn::net_diag
