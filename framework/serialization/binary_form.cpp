#include "framework/serialization/binary_form.h"

#include <json/json.h>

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

void json_from_text(const std::string& text, Json::Value& value) {
  Json::Reader reader;
  Json::Value parsed;
  bool parsed_ok = false;
  try {
    parsed_ok = reader.parse(text, parsed, false);
  } catch (const Json::Exception& e) {
    // The reader's nesting limit ends the parse with an exception of its own.
    throw kvn::exceptions::error(std::string("Invalid JSON data: ") + e.what());
  }
  if (!parsed_ok) throw kvn::exceptions::error("Invalid JSON data: " + reader.getFormattedErrorMessages());
  value = std::move(parsed);
}
#pragma GCC diagnostic pop

}  // namespace kvn::serialization::detail
