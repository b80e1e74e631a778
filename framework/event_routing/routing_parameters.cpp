/*
 * Turns a map of named values into a flat run of little-endian records and back. Writing appends
 * the fields of one entry after another to a growing vector; reading walks the same fields in the
 * same order with a cursor that checks what is left before it touches the input. No tags or type
 * marks separate the fields, so a change of width or order on one side needs the same change on
 * the other.
 */
#include "framework/event_routing/routing_parameters.h"

#include "framework/core/exceptions.h"

namespace kvn::event_routing {

namespace {

constexpr const char* invalid_data = "Invalid binary event routing data";

// Low byte first: 0x0102 with 4 bytes gives 02 01 00 00. A negative number arrives converted to
// unsigned, so -1 in 8 bytes becomes eight FF bytes and reads back as -1.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads little-endian integers and byte runs, failing on anything cut short.
class reader {
 public:
  reader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  bool done() const noexcept { return left_ == 0; }

  std::uint64_t integer(int bytes) {
    need(static_cast<std::size_t>(bytes));
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(data_[i]) << (8 * i);
    advance(static_cast<std::size_t>(bytes));
    return value;
  }

  std::string bytes(std::size_t count) {
    need(count);
    std::string text(reinterpret_cast<const char*>(data_), count);
    advance(count);
    return text;
  }

 private:
  void need(std::size_t count) const {
    // Compared with what is left, not added to a position, so a hostile-looking length such as
    // 0xFFFFFFFF can't wrap around.
    if (count > left_) throw kvn::exceptions::error(invalid_data);
  }
  void advance(std::size_t count) noexcept {
    data_ += count;
    left_ -= count;
  }

  const std::uint8_t* data_;
  std::size_t left_;
};

}  // namespace

void SetRoutingParameter(RoutingParameters& params, const std::string& name, std::int64_t number) {
  routing_parameter_value& value = params[name];
  value.numValue = number;
  value.textValue.clear();
}

void SetRoutingParameter(RoutingParameters& params, const std::string& name, std::string_view text) {
  routing_parameter_value& value = params[name];
  value.numValue = 0;
  value.textValue.assign(text);
}

std::vector<std::uint8_t> RoutingParametersToBinary(const RoutingParameters& params) {
  // The entry "a" = 5 takes 17 bytes: 4 for the length, 1 for the name, 8 for the number and 4 for
  // the text length 0.
  std::vector<std::uint8_t> out;
  for (const auto& [name, value] : params) {
    append_le(out, static_cast<std::uint32_t>(name.size()), 4);
    out.insert(out.end(), name.begin(), name.end());
    append_le(out, static_cast<std::uint64_t>(value.numValue), 8);
    append_le(out, static_cast<std::uint32_t>(value.textValue.size()), 4);
    out.insert(out.end(), value.textValue.begin(), value.textValue.end());
  }
  return out;
}

RoutingParameters RoutingParametersFromBinary(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr && size != 0) throw kvn::exceptions::error(invalid_data);
  RoutingParameters params;
  reader in(data, size);
  while (!in.done()) {
    const auto name_length = static_cast<std::size_t>(in.integer(4));
    std::string name = in.bytes(name_length);
    // Read even when a text follows and the number is then dropped; skipping it would shift the
    // fields after it.
    const auto number = static_cast<std::int64_t>(in.integer(8));
    const auto text_length = static_cast<std::size_t>(in.integer(4));
    routing_parameter_value value;
    if (text_length != 0) {
      value.textValue = in.bytes(text_length);
    } else {
      value.numValue = number;
    }
    params[std::move(name)] = std::move(value);
  }
  return params;
}

}  // namespace kvn::event_routing
