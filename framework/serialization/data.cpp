/*
 * Converts wide strings and JSON values to and from their blobs; ConcreteData calls these under
 * its lock when the form asked for is not yet valid.
 */
#include "framework/serialization/data.h"

#include "platform/base/utf16.h"

namespace kvn::serialization {

void wstring_data_t::Serialize(const std::wstring& value, std::vector<std::uint8_t>& blob) const {
  // Two bytes per code unit, low byte first: "ab" becomes 61 00 62 00.
  const std::string bytes = kvn::platform::to_utf16le_bytes(value);
  blob.assign(bytes.begin(), bytes.end());
}

void wstring_data_t::Deserialize(std::wstring& value, const std::vector<std::uint8_t>& blob) const {
  value = kvn::platform::from_utf16le_bytes(blob.data(), blob.size());
}

void json_data_t::Serialize(const Json::Value& value, std::vector<std::uint8_t>& blob) const {
  const std::string text = detail::json_to_text(value);
  blob.assign(text.begin(), text.end());
}

void json_data_t::Deserialize(Json::Value& value, const std::vector<std::uint8_t>& blob) const {
  // If this throws, ConcreteData has not set its value bit, so the blob stays the valid form.
  detail::json_from_text(std::string(blob.begin(), blob.end()), value);
}

}  // namespace kvn::serialization
