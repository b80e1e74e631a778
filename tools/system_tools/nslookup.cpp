// "nslookup [-options] host [server]": asks the machine's first name server (or the
// one given) over UDP, as the system's tool does, and prints the exchange.
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>

#include "tools/system_tools/dns_message.h"
#include "tools/system_tools/host_network.h"
#include "tools/system_tools/system_tools.h"

namespace kvn::system_tools {

namespace {

struct options {
  bool debug = false;
  int timeout = 2;  // seconds
  int retry = 1;
  std::uint16_t type = 1;
  std::uint16_t port = 53;
  std::string host;
  std::string server;
};

enum class outcome { answered, timed_out, failed };

class session {
 public:
  session(const options& opts, std::string& out, std::string& err) : opts_(opts), out_(out), err_(err) {}

  // One query with its retries; the answer when one came.
  outcome ask(const std::string& name, std::uint16_t type, dns_message& answer) {
    const std::uint16_t id = ++last_id_;
    const auto query = make_dns_query(id, name, type);
    for (int attempt = 0; attempt <= opts_.retry; ++attempt) {
      std::vector<std::uint8_t> reply;
      const outcome got = exchange(query, id, reply);
      if (got == outcome::failed) return got;
      if (got == outcome::timed_out) {
        if (opts_.debug) out_ += fmt::format("------------\r\ntimeout ({} secs)\r\n", opts_.timeout);
        out_ += fmt::format("DNS request timed out.\r\n    timeout was {} seconds.\r\n", opts_.timeout);
        continue;
      }
      auto message = parse_dns_message(reply);
      if (!message) return outcome::failed;
      if (opts_.debug) print_debug(*message);
      // A truncated answer is asked again over TCP, as the tool does.
      if (message->truncated()) {
        std::vector<std::uint8_t> whole;
        if (exchange_tcp(query, id, whole) == outcome::answered)
          if (auto full = parse_dns_message(whole)) {
            message = std::move(full);
            if (opts_.debug) print_debug(*message);
          }
      }
      answer = *message;
      return outcome::answered;
    }
    return outcome::timed_out;
  }

  bool open() {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(opts_.server.c_str(), std::to_string(opts_.port).c_str(), &hints, &found) != 0) return false;
    fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = fd_ >= 0 && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
    if (ok) {
      std::memcpy(&server_, found->ai_addr, found->ai_addrlen);
      server_length_ = found->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return ok;
  }
  ~session() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  outcome exchange(const std::vector<std::uint8_t>& query, std::uint16_t id, std::vector<std::uint8_t>& reply) {
    if (::send(fd_, query.data(), query.size(), 0) < 0) return outcome::failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts_.timeout);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return outcome::timed_out;
      pollfd wait{fd_, POLLIN, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready == 0) return outcome::timed_out;
      if (ready < 0) continue;
      reply.assign(65535, 0);
      const ssize_t got = ::recv(fd_, reply.data(), reply.size(), 0);
      if (got < 0) return outcome::timed_out;  // refused: the server isn't there
      reply.resize(static_cast<std::size_t>(got));
      if (reply.size() >= 2 && (reply[0] << 8 | reply[1]) == id) return outcome::answered;
    }
  }

  // One query over TCP (two length bytes before each message), every step within
  // the time-out.
  outcome exchange_tcp(const std::vector<std::uint8_t>& query, std::uint16_t id, std::vector<std::uint8_t>& reply) {
    const int fd = ::socket(server_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return outcome::failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts_.timeout);
    auto wait_for = [&](short events) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wait{fd, events, 0};
      return left.count() > 0 && ::poll(&wait, 1, static_cast<int>(left.count())) > 0;
    };
    outcome result = outcome::timed_out;
    std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server_), server_length_) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return outcome::failed;
    }
    std::size_t sent = 0;
    while (sent < framed.size() && wait_for(POLLOUT)) {
      const ssize_t done = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
      if (done <= 0) break;
      sent += static_cast<std::size_t>(done);
    }
    std::vector<std::uint8_t> received;
    std::size_t wanted = 2;
    while (sent == framed.size() && received.size() < wanted && wait_for(POLLIN)) {
      std::uint8_t buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.insert(received.end(), buffer, buffer + got);
      if (received.size() >= 2) wanted = 2 + (static_cast<std::size_t>(received[0]) << 8 | received[1]);
    }
    if (received.size() >= wanted && wanted > 4) {
      reply.assign(received.begin() + 2, received.begin() + static_cast<std::ptrdiff_t>(wanted));
      result = (reply[0] << 8 | reply[1]) == id ? outcome::answered : outcome::failed;
    }
    ::close(fd);
    return result;
  }

  void section(const char* title, const std::vector<dns_record>& records) {
    if (records.empty()) return;
    out_ += fmt::format("    {}:\r\n", title);
    for (const auto& record : records) {
      out_ += "    ->  " + record.name + "\r\n";
      for (const auto& text : record.lines) out_ += (text.empty() ? "" : "        " + text) + "\r\n";
      out_ += "        ttl = " + dns_ttl_text(record.ttl) + "\r\n";
    }
  }

  void print_debug(const dns_message& message) {
    std::string flags = message.response() ? "response" : "question";
    if (message.authoritative()) flags += ", auth. answer";
    if (message.truncated()) flags += ", truncation";
    if (message.recursion_desired()) flags += ", want recursion";
    if (message.recursion_available()) flags += ", recursion avail.";
    out_ += "------------\r\nGot answer:\r\n    HEADER:\r\n";
    out_ += fmt::format("        opcode = {}, id = {}, rcode = {}\r\n", message.opcode() == 0 ? "QUERY" : "UNKNOWN",
                        message.id, dns_rcode_name(message.rcode()));
    out_ += fmt::format("        header flags:  {}\r\n", flags);
    out_ += fmt::format("        questions = {},  answers = {},  authority records = {},  additional = {}\r\n\r\n",
                        message.questions.size(), message.answers.size(), message.authority.size(),
                        message.additional.size());
    out_ += "    QUESTIONS:\r\n";
    for (const auto& question : message.questions)
      out_ += fmt::format("        {}, type = {}, class = {}\r\n", question.name, dns_type_name(question.type),
                          question.klass == 1 ? "IN" : std::to_string(question.klass));
    section("ANSWERS", message.answers);
    section("AUTHORITY RECORDS", message.authority);
    section("ADDITIONAL RECORDS", message.additional);
    out_ += "\r\n------------\r\n";
  }

  const options& opts_;
  std::string& out_;
  std::string& err_;
  int fd_ = -1;
  sockaddr_storage server_{};
  socklen_t server_length_ = 0;
  std::uint16_t last_id_ = 0;
};

std::string reverse_name(const ip& address) {
  std::string out;
  if (address.family == 4) {
    for (int i = 3; i >= 0; --i) out += fmt::format("{}.", address.bytes[static_cast<std::size_t>(i)]);
    return out + "in-addr.arpa";
  }
  for (int i = 15; i >= 0; --i) {
    const auto byte = address.bytes[static_cast<std::size_t>(i)];
    out += fmt::format("{:x}.{:x}.", byte & 0xF, byte >> 4);
  }
  return out + "ip6.arpa";
}

bool option_value(const std::string& arg, const char* name, std::size_t shortest, std::string& value) {
  const auto equals = arg.find('=');
  const std::string key = arg.substr(1, equals == std::string::npos ? std::string::npos : equals - 1);
  const std::string full = name;
  if (key.size() < shortest || key.size() > full.size() || ::strncasecmp(key.c_str(), name, key.size()) != 0)
    return false;
  value = equals == std::string::npos ? "" : arg.substr(equals + 1);
  return true;
}

void summary_line(std::string& out, const dns_record& record) {
  for (std::size_t i = 0; i < record.lines.size(); ++i)
    out += (i == 0 ? record.name + "\t" : std::string("\t")) + record.lines[i] + "\r\n";
}

}  // namespace

int run_nslookup(const std::vector<std::string>& args, std::string& out, std::string& err) {
  options opts;
  std::vector<std::string> positional;
  for (const auto& arg : args) {
    if (arg.empty()) continue;
    if (arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    std::string value;
    if (option_value(arg, "debug", 1, value) || option_value(arg, "d2", 2, value)) {
      opts.debug = true;
    } else if (option_value(arg, "nodebug", 3, value)) {
      opts.debug = false;
    } else if (option_value(arg, "timeout", 2, value)) {
      opts.timeout = std::max(1, std::atoi(value.c_str()));
    } else if (option_value(arg, "retry", 3, value)) {
      opts.retry = std::max(0, std::atoi(value.c_str()));
    } else if (option_value(arg, "port", 2, value)) {
      opts.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    } else if (option_value(arg, "type", 2, value) || option_value(arg, "querytype", 1, value)) {
      opts.type = dns_type_from_name(value);
      if (opts.type == 0) {
        err += fmt::format("unknown query type: {}\r\n", value);
        opts.type = 1;
      }
    } else {
      err += fmt::format("*** Invalid option: {}\r\n", arg.substr(1));
    }
  }
  if (positional.empty()) {
    err += "Usage:\r\n   nslookup [-opt ...] host [server]\r\n";
    return 1;
  }
  opts.host = positional[0];
  if (positional.size() > 1) {
    opts.server = positional[1];
  } else {
    const auto config = read_resolver_config();
    if (config.servers.empty()) {
      err += "*** Default servers are not available\r\n";
      return 1;
    }
    opts.server = config.servers.front();
  }
  session talk(opts, out, err);
  if (!talk.open()) {
    err += fmt::format("*** Can't find address for server {}: Non-existent domain\r\n", opts.server);
    return 1;
  }
  // The server's own name first, as the tool introduces it.
  std::string server_name = "UnKnown";
  if (const ip address = ip::parse(opts.server.substr(0, opts.server.find('%'))); address.family != 0) {
    dns_message answer;
    if (talk.ask(reverse_name(address), 12, answer) == outcome::answered && answer.rcode() == 0)
      for (const auto& record : answer.answers)
        if (record.type == 12 && !record.lines.empty()) server_name = record.lines.front().substr(7);
  }
  out += fmt::format("Server:  {}\r\nAddress:  {}\r\n\r\n", server_name, opts.server);

  // A name without a final dot is tried with each search suffix first.
  std::vector<std::string> names;
  if (opts.host.back() != '.') {
    for (const auto& suffix : read_resolver_config().search) names.push_back(opts.host + "." + suffix);
    names.push_back(opts.host);
  } else {
    names.push_back(opts.host.substr(0, opts.host.size() - 1));
  }
  dns_message answer;
  outcome last = outcome::failed;
  for (const auto& name : names) {
    last = talk.ask(name, opts.type, answer);
    if (last != outcome::answered || answer.rcode() != 3) break;
  }
  if (last == outcome::timed_out) {
    err += fmt::format("*** Request to {} timed-out\r\n", server_name);
    return 1;
  }
  if (last == outcome::failed) {
    err += fmt::format("*** {} can't find {}: No response from server\r\n", server_name, opts.host);
    return 1;
  }
  if (answer.rcode() != 0 || answer.answers.empty()) {
    const char* reason = answer.rcode() == 3   ? "Non-existent domain"
                         : answer.rcode() == 2 ? "Server failed"
                         : answer.rcode() == 5 ? "Query refused"
                         : answer.rcode() == 0 ? "No answer"
                                               : "Unspecified error";
    err += fmt::format("*** {} can't find {}: {}\r\n", server_name, opts.host, reason);
    return 1;
  }
  if (!answer.authoritative()) err += "Non-authoritative answer:\r\n";
  if (opts.type == 1 || opts.type == 28) {
    std::vector<std::string> addresses;
    std::string name = opts.host;
    for (const auto& record : answer.answers) {
      if (!record.address.empty()) {
        addresses.push_back(record.address);
        name = record.name;
      }
    }
    out += fmt::format("Name:    {}\r\n", name);
    out += fmt::format("{}  {}\r\n", addresses.size() > 1 ? "Addresses:" : "Address:", addresses.empty() ? "" : addresses[0]);
    for (std::size_t i = 1; i < addresses.size(); ++i) out += "          " + addresses[i] + "\r\n";
    out += "\r\n";
    return 0;
  }
  for (const auto& record : answer.answers) summary_line(out, record);
  if (!answer.authority.empty() || !answer.additional.empty()) {
    out += "\r\n";
    for (const auto& record : answer.authority) summary_line(out, record);
    for (const auto& record : answer.additional) summary_line(out, record);
  }
  out += "\r\n";
  return 0;
}

}  // namespace kvn::system_tools
