#include "tools/system_tools/dns_message.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <strings.h>

namespace kvn::system_tools {

namespace {

struct type_name {
  std::uint16_t type;
  const char* name;
};
constexpr type_name kTypes[] = {{1, "A"},     {2, "NS"},  {5, "CNAME"}, {6, "SOA"},   {12, "PTR"}, {13, "HINFO"},
                                {15, "MX"},   {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {255, "ANY"}};

class reader {
 public:
  explicit reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  void skip_to(std::size_t at) { at_ = at; }

  std::uint8_t u8() {
    if (at_ + 1 > bytes_.size()) return fail(), 0;
    return bytes_[at_++];
  }
  std::uint16_t u16() {
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>(high << 8 | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return high << 16 | u16();
  }
  // A name with compression pointers; a pointer chain longer than the message is a loop.
  std::string name() {
    std::string out;
    std::size_t at = at_;
    bool jumped = false;
    for (std::size_t steps = 0; steps <= bytes_.size(); ++steps) {
      if (at >= bytes_.size()) return fail(), out;
      const std::uint8_t length = bytes_[at];
      if (length == 0) {
        if (!jumped) at_ = at + 1;
        return out.empty() ? "" : out;
      }
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return fail(), out;
        if (!jumped) at_ = at + 2;
        jumped = true;
        at = static_cast<std::size_t>(length & 0x3F) << 8 | bytes_[at + 1];
        continue;
      }
      if ((length & 0xC0) != 0 || at + 1 + length > bytes_.size()) return fail(), out;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(&bytes_[at + 1]), length);
      at += 1 + length;
    }
    return fail(), out;
  }
  std::string text() {
    const std::uint8_t length = u8();
    if (at_ + length > bytes_.size()) return fail(), "";
    std::string out(reinterpret_cast<const char*>(&bytes_[at_]), length);
    at_ += length;
    return out;
  }
  const std::uint8_t* data(std::size_t length) {
    if (at_ + length > bytes_.size()) return fail(), nullptr;
    const std::uint8_t* out = &bytes_[at_];
    at_ += length;
    return out;
  }

 private:
  void fail() {
    ok_ = false;
    at_ = bytes_.size();
  }
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

dns_record read_record(reader& in) {
  dns_record record;
  record.name = in.name();
  record.type = in.u16();
  record.klass = in.u16();
  record.ttl = in.u32();
  const std::uint16_t length = in.u16();
  const std::size_t end = in.at() + length;
  char text[INET6_ADDRSTRLEN] = {};
  switch (record.type) {
    case 1:
      if (const auto* bytes = in.data(4); bytes && length == 4) {
        record.address = ::inet_ntop(AF_INET, bytes, text, sizeof text);
        record.lines.push_back("internet address = " + record.address);
      }
      break;
    case 28:
      if (const auto* bytes = in.data(16); bytes && length == 16) {
        record.address = ::inet_ntop(AF_INET6, bytes, text, sizeof text);
        record.lines.push_back("AAAA IPv6 address = " + record.address);
      }
      break;
    case 2: record.lines.push_back("nameserver = " + in.name()); break;
    case 5: record.lines.push_back("canonical name = " + in.name()); break;
    case 12: record.lines.push_back("name = " + in.name()); break;
    case 15: {
      const std::uint16_t preference = in.u16();
      record.lines.push_back(fmt::format("MX preference = {}, mail exchanger = {}", preference, in.name()));
      break;
    }
    case 6: {
      const std::string primary = in.name();
      const std::string mailbox = in.name();
      const std::uint32_t serial = in.u32(), refresh = in.u32(), retry = in.u32(), expire = in.u32(),
                          minimum = in.u32();
      record.lines = {"primary name server = " + primary,
                      "responsible mail addr = " + mailbox,
                      fmt::format("serial  = {}", serial),
                      "refresh = " + dns_ttl_text(refresh),
                      "retry   = " + dns_ttl_text(retry),
                      "expire  = " + dns_ttl_text(expire),
                      "default TTL = " + dns_ttl_text(minimum)};
      break;
    }
    case 13: {
      const std::string cpu = in.text();
      const std::string os = in.text();
      record.lines = {"CPU = " + cpu, "OS = " + os};
      break;
    }
    case 16: {
      record.lines.push_back("text =");
      record.lines.push_back("");
      while (in.ok() && in.at() < end) record.lines.push_back("\"" + in.text() + "\"");
      break;
    }
    case 33: {
      const std::uint16_t priority = in.u16(), weight = in.u16(), port = in.u16();
      record.lines = {"SRV service location:", fmt::format("  priority       = {}", priority),
                      fmt::format("  weight         = {}", weight), fmt::format("  port           = {}", port),
                      "  svr hostname   = " + in.name()};
      break;
    }
    default: record.lines.push_back(fmt::format("type = {} (length {})", record.type, length)); break;
  }
  in.skip_to(end);
  return record;
}

}  // namespace

std::vector<std::uint8_t> make_dns_query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1,
                                   0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::size_t length = std::min<std::size_t>(dot - start, 63);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(start + length));
    start = dot + 1;
  }
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(0);
  out.push_back(1);
  return out;
}

std::optional<dns_message> parse_dns_message(const std::vector<std::uint8_t>& bytes) {
  reader in(bytes);
  dns_message message;
  message.id = in.u16();
  message.flags = in.u16();
  const std::uint16_t questions = in.u16(), answers = in.u16(), authority = in.u16(), additional = in.u16();
  for (unsigned i = 0; i < questions && in.ok(); ++i) {
    dns_question question;
    question.name = in.name();
    question.type = in.u16();
    question.klass = in.u16();
    message.questions.push_back(question);
  }
  for (unsigned i = 0; i < answers && in.ok(); ++i) message.answers.push_back(read_record(in));
  for (unsigned i = 0; i < authority && in.ok(); ++i) message.authority.push_back(read_record(in));
  for (unsigned i = 0; i < additional && in.ok(); ++i) message.additional.push_back(read_record(in));
  if (!in.ok()) return std::nullopt;
  return message;
}

std::string dns_type_name(std::uint16_t type) {
  for (const auto& entry : kTypes)
    if (entry.type == type) return entry.name;
  return fmt::format("TYPE{}", type);
}

std::uint16_t dns_type_from_name(const std::string& name) {
  for (const auto& entry : kTypes)
    if (::strcasecmp(entry.name, name.c_str()) == 0) return entry.type;
  return 0;
}

std::string dns_rcode_name(unsigned rcode) {
  static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  return rcode < 6 ? names[rcode] : fmt::format("{}", rcode);
}

std::string dns_ttl_text(std::uint32_t seconds) {
  const std::uint32_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
  const char* const units[] = {"day", "hour", "min", "sec"};
  std::string words;
  for (int i = 0; i < 4; ++i) {
    if (parts[i] == 0) continue;
    words += fmt::format("{}{} {}{}", words.empty() ? "" : " ", parts[i], units[i], parts[i] == 1 ? "" : "s");
  }
  if (words.empty()) words = "0 secs";
  return fmt::format("{} ({})", seconds, words);
}

}  // namespace kvn::system_tools
