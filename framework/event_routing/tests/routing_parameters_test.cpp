/*
 * Pins the binary form of routing parameters and how it is read back. A record is a four-byte name
 * length, the name, an eight-byte number, a four-byte text length and the text, with little-endian
 * integers. Records follow each other without a count or a header, so the reader goes on until the
 * input ends and must reject input that stops inside a record. The setters are checked too, since
 * a value is meant to hold either a number or a text.
 */
#include "framework/event_routing/routing_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/exceptions.h"

namespace kvn::event_routing {
namespace {

using bytes = std::vector<std::uint8_t>;

// Joins byte strings so that expected blobs can be written record by record. The left operand is a
// copy, so the originals stay unchanged.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

RoutingParameters read(const bytes& blob) { return RoutingParametersFromBinary(blob.data(), blob.size()); }

TEST(RoutingParametersBinary, WritesOneRecordPerEntryInNameOrder) {
  struct case_t {
    const char* what;
    RoutingParameters params;
    bytes expected;
  };
  RoutingParameters number, text, ordered, empty_name;
  SetRoutingParameter(number, "a", std::int64_t{5});
  SetRoutingParameter(text, "b", "xy");
  // Inserted out of order on purpose. Names sort by byte value: 'B' is 0x42 and comes before 'a',
  // 0x61, and "a" comes before the longer "ab".
  SetRoutingParameter(ordered, "ab", std::int64_t{1});
  SetRoutingParameter(ordered, "a", std::int64_t{2});
  SetRoutingParameter(ordered, "B", std::int64_t{3});
  // An empty name still makes a full record: zero length, no name bytes, then -1 as eight 0xFF
  // bytes in two's complement.
  SetRoutingParameter(empty_name, "", std::int64_t{-1});
  const bytes zero8(8, 0);
  const case_t cases[] = {
      {"empty map", {}, {}},
      {"number", number, bytes{1, 0, 0, 0, 0x61, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"text", text, bytes{1, 0, 0, 0, 0x62} + zero8 + bytes{2, 0, 0, 0, 0x78, 0x79}},
      {"order B, a, ab", ordered,
       bytes{1, 0, 0, 0, 0x42, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} +
           bytes{1, 0, 0, 0, 0x61, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} +
           bytes{2, 0, 0, 0, 0x61, 0x62, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty name", empty_name, bytes{0, 0, 0, 0} + bytes(8, 0xFF) + bytes{0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RoutingParametersToBinary(c.params), c.expected);
    // The same table serves for reading, so each form is checked both ways; the empty map has to
    // come back from zero bytes.
    EXPECT_EQ(read(c.expected), c.params);
  }
}

TEST(RoutingParametersBinary, ReadingKeepsTextOverNumberAndTheLastDuplicate) {
  // The number bytes of a record with a text are dropped.
  const bytes with_both = bytes{1, 0, 0, 0, 'n', 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'z'};
  RoutingParameters expected;
  SetRoutingParameter(expected, "n", "z");
  EXPECT_EQ(read(with_both), expected);

  const bytes twice = bytes{1, 0, 0, 0, 'k', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} +
                      bytes{1, 0, 0, 0, 'k', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const RoutingParameters second = read(twice);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.at("k").numValue, 2);

  // Names and texts may hold any byte, zero included.
  RoutingParameters binary;
  // The lengths are given explicitly because a conversion from a plain literal would stop at the
  // first zero byte.
  SetRoutingParameter(binary, std::string("a\0b", 3), std::string_view("\0\xFF", 2));
  EXPECT_EQ(read(RoutingParametersToBinary(binary)), binary);
}

TEST(RoutingParametersBinary, CutInputIsRejected) {
  RoutingParameters params;
  SetRoutingParameter(params, "name", "text");
  const bytes whole = RoutingParametersToBinary(params);  // 4 + 4 + 8 + 4 + 4 bytes
  // Inside the name length, the name, the number, the text length and the text;
  // then a whole record followed by a stray byte.
  for (std::size_t length : {std::size_t{3}, std::size_t{6}, std::size_t{12}, std::size_t{17}, std::size_t{22}}) {
    SCOPED_TRACE(length);
    const bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    try {
      read(cut);
      FAIL() << "accepted";
    } catch (const kvn::exceptions::error& e) {
      EXPECT_STREQ(e.what(), "Invalid binary event routing data");
    }
  }
  EXPECT_THROW(read(whole + bytes{0}), kvn::exceptions::error);
  // A huge length must not be believed.
  EXPECT_THROW(read(bytes{0xFF, 0xFF, 0xFF, 0xFF, 'x'}), kvn::exceptions::error);
}

// A text wins over a number when the binary form is read. If setting 9 left the old "text" in
// place, the number would be lost on the way.
TEST(RoutingParametersBinary, SettersClearTheOtherField) {
  RoutingParameters params;
  SetRoutingParameter(params, "p", "text");
  SetRoutingParameter(params, "p", std::int64_t{9});
  EXPECT_EQ(params.at("p"), (routing_parameter_value{9, ""}));
  SetRoutingParameter(params, "p", "again");
  EXPECT_EQ(params.at("p"), (routing_parameter_value{0, "again"}));
}

}  // namespace
}  // namespace kvn::event_routing
