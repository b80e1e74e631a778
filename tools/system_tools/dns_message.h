// DNS messages on the wire: a query, and an answer read into its header, questions
// and records, each record's data already in the words nslookup prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvn::system_tools {

struct dns_question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 1;
};

struct dns_record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 1;
  std::uint32_t ttl = 0;
  // The record's data as lines without indentation, e.g. "internet address = 1.2.3.4".
  std::vector<std::string> lines;
  std::string address;  // A and AAAA: the address text
};

struct dns_message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<dns_question> questions;
  std::vector<dns_record> answers, authority, additional;

  bool response() const { return flags & 0x8000; }
  unsigned opcode() const { return (flags >> 11) & 0xF; }
  bool authoritative() const { return flags & 0x0400; }
  bool truncated() const { return flags & 0x0200; }
  bool recursion_desired() const { return flags & 0x0100; }
  bool recursion_available() const { return flags & 0x0080; }
  unsigned rcode() const { return flags & 0xF; }
};

// A standard query with recursion desired.
std::vector<std::uint8_t> make_dns_query(std::uint16_t id, const std::string& name, std::uint16_t type);
// Reads a message; nullopt for a malformed one (bad lengths, compression loops).
std::optional<dns_message> parse_dns_message(const std::vector<std::uint8_t>& bytes);

// "A", "AAAA", "ANY", ... or "TYPE<n>"; and back (case-insensitive; 0 when unknown).
std::string dns_type_name(std::uint16_t type);
std::uint16_t dns_type_from_name(const std::string& name);
// "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", or the number.
std::string dns_rcode_name(unsigned rcode);
// "3600 (1 hour)", "299 (4 mins 59 secs)".
std::string dns_ttl_text(std::uint32_t seconds);

}  // namespace kvn::system_tools
