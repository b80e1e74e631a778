#include "framework/serialization/binary_form.h"

#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "platform/base/utf16.h"

namespace kvn::serialization::detail {

void write_count(out_stream_ifc& out, std::size_t count) {
  const auto wire = static_cast<std::uint32_t>(count);
  out.write(&wire, sizeof wire);
}

std::uint32_t read_count(in_stream_ifc& in) {
  std::uint32_t count = 0;
  in.read(&count, sizeof count);
  return count;
}

void require_remaining(const in_stream_ifc& in, std::uint64_t bytes) {
  if (in.remaining() < bytes)
    throw std::runtime_error("kvn::serialization::in_blob_stream_base::get_impl: Missing data");
}

void write_wide(out_stream_ifc& out, std::wstring_view text) {
  const std::string bytes = kvn::platform::to_utf16le_bytes(text);
  write_count(out, bytes.size() / 2);
  out.write(bytes.data(), bytes.size());
}

void read_wide(in_stream_ifc& in, std::wstring& text) {
  const std::uint32_t count = read_count(in);
  if (count > in.size()) throw_invalid_string_size(count);
  const std::uint64_t bytes = std::uint64_t{count} * 2;
  require_remaining(in, bytes);
  std::string units(static_cast<std::size_t>(bytes), '\0');
  in.read(units.data(), units.size());
  text = kvn::platform::from_utf16le_bytes(units.data(), units.size());
}

void throw_invalid_string_size(std::uint32_t count) {
  throw kvn::exceptions::error("kvn::serialization::Deserialize: Invalid string size: " + std::to_string(count));
}

void throw_invalid_sequence_size(std::uint32_t count) {
  throw kvn::exceptions::error("kvn::serialization::DeserializeSeqContainer: Invalid container size: " +
                               std::to_string(count));
}

void throw_invalid_map_size(std::uint32_t count) {
  throw kvn::exceptions::error("kvn::serialization::Deserialize: Invalid container size: " + std::to_string(count));
}

void throw_valueless_variant() { throw kvn::exceptions::error(87, "trying to serialize a valueless variant"); }

void throw_variant_index() { throw kvn::exceptions::error(13, "variant index out of range when deserializing"); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string json_to_text(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}

namespace {

// Parses `text`; false with the reader's messages in `errors` when it refuses it.
bool parse_json(const std::string& text, Json::Value& parsed, std::string& errors) {
  Json::Reader reader;
  try {
    if (reader.parse(text, parsed, false)) return true;
  } catch (const Json::Exception& e) {
    // The reader's nesting limit ends the parse with an exception of its own.
    throw kvn::exceptions::error(std::string("Invalid JSON data: ") + e.what());
  }
  errors = reader.getFormattedErrorMessages();
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number at `at` (-?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?),
// 0 when there is none.
std::size_t json_number_length(const std::string& text, std::size_t at) {
  std::size_t i = at;
  const auto digits = [&] {
    const std::size_t first = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - first;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i - at;
}

// The numbers outside strings and comments that are too large for a double, by
// offset, with the sign of their infinity; `text` gets "0" and blanks in their
// place (the same length, so the offsets stay).
std::map<std::size_t, bool> blank_overflowing_numbers(std::string& text) {
  std::map<std::size_t, bool> found;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {  // a string, with its escapes
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t end = text.find_first_of("\r\n", i);
      i = end == std::string::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
    } else if (c == '-' || is_digit(c)) {
      std::size_t length = json_number_length(text, i);
      if (length == 0) {
        ++i;
        continue;
      }
      const std::string number = text.substr(i, length);
      errno = 0;
      const double read = std::strtod(number.c_str(), nullptr);
      if (errno == ERANGE && std::isinf(read)) {
        found.emplace(i, read < 0);
        text.replace(i, length, "0" + std::string(length - 1, ' '));
      }
      i += length;
    } else {
      ++i;
    }
  }
  return found;
}

// Puts the infinities back where the parse of the blanked text has its "0"s;
// false when one of them is not a number there.
bool restore_infinities(Json::Value& value, std::map<std::size_t, bool>& pending) {
  if (value.isArray() || value.isObject()) {
    for (Json::Value& member : value)
      if (!restore_infinities(member, pending)) return false;
    return true;
  }
  auto found = pending.find(static_cast<std::size_t>(value.getOffsetStart()));
  if (found == pending.end()) return true;
  if (!value.isNumeric()) return false;
  const double infinity = std::numeric_limits<double>::infinity();
  value = Json::Value(found->second ? -infinity : infinity);
  pending.erase(found);
  return true;
}

}  // namespace

// Departure from the plain reader: the writer puts out an infinite real as
// 1e+9999 (and -1e+9999), which the reader refuses as "is not a number"; here a
// number too large for a double reads as the infinity of its sign, so that what
// the writer wrote reads back. NaN is written as null and stays null.
void json_from_text(const std::string& text, Json::Value& value) {
  Json::Value parsed;
  std::string errors;
  if (!parse_json(text, parsed, errors)) {
    std::string blanked = text;
    std::map<std::size_t, bool> infinities = blank_overflowing_numbers(blanked);
    std::string blanked_errors;
    if (infinities.empty()) throw kvn::exceptions::error("Invalid JSON data: " + errors);
    if (!parse_json(blanked, parsed, blanked_errors))
      throw kvn::exceptions::error("Invalid JSON data: " + blanked_errors);
    if (!restore_infinities(parsed, infinities) || !infinities.empty())
      throw kvn::exceptions::error("Invalid JSON data: " + errors);
  }
  value = std::move(parsed);
}
#pragma GCC diagnostic pop

}  // namespace kvn::serialization::detail
