/*
 * Pins down the byte form of values: the exact bytes written, what is read back, and the error for
 * each kind of malformed blob. Values go through SerializeToBlob and DeserializeFromBlob, mostly
 * by way of blob_of and read_error, and some reads use a stream directly to see what is left or
 * how much was allocated. Counts and variant indexes are four bytes, lowest byte first, and stand
 * before the data they describe. Record types and a type with a form of its own plug in through
 * trait specialisations, which must precede their first use. The last part covers JSON numbers
 * beyond the range of a double.
 */
#include "framework/serialization/binary_form.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/serialization/data.h"

namespace kvn::serialization {
namespace {

using bytes = std::vector<std::uint8_t>;
using settings_variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t,
                                      std::uint64_t, std::string, std::wstring, std::vector<std::wstring>,
                                      std::vector<std::byte>>;

// Combines a counted wide string, a fixed-size integer and a nested sequence, so a field read at
// the wrong offset spoils the ones after it.
struct sample_record {
  std::wstring path;
  std::uint16_t flags = 0;
  std::vector<std::string> names;
};

// Its constructor from int throws, which leaves a variant valueless.
struct throwing_alternative {
  throwing_alternative() = default;
  // Written out by hand, this makes the type not trivially copyable. For a trivially copyable type
  // a standard library may build the new value aside first, and the variant would then keep its
  // old value instead of becoming valueless.
  throwing_alternative(const throwing_alternative&) {}
  explicit throwing_alternative(int) { throw std::runtime_error("construction failed"); }
};

}  // namespace

// Needed so that a variant holding this type can be serialized at all. It has no fields, so its
// own form would be no bytes.
template <>
struct record_traits<throwing_alternative> {
  static constexpr const char* type_name = "struct kvn::serialization::throwing_alternative";
  static constexpr auto fields = std::tuple<>();
};

template <>
struct record_traits<sample_record> {
  static constexpr const char* type_name = "struct kvn::serialization::sample_record";
  // The order in this tuple is the order of the bytes: path, flags, names.
  static constexpr auto fields = std::make_tuple(field("path", &sample_record::path), field("flags", &sample_record::flags),
                                                 field("names", &sample_record::names));
};

namespace {

template <typename T>
bytes blob_of(const T& value) {
  return SerializeToBlob(value);
}

// The error text and code a read of T from `blob` throws.
template <typename T>
std::pair<std::string, int> read_error(const bytes& blob) {
  T value{};
  try {
    DeserializeFromBlob(blob, value);
  } catch (const kvn::exceptions::error& e) {
    return {e.what(), e.code()};
  } catch (const std::runtime_error& e) {
    // A plain runtime_error carries no code, so 0 stands in for it. The expected code 0 in the
    // table of malformed blobs therefore means this kind of exception.
    return {e.what(), 0};
  }
  // A read that succeeds gives a text that matches none of the expected messages, so it fails the
  // comparison.
  return {"no error", 0};
}

TEST(BinaryForm, ValuesAreWrittenAsTheirByteSequences) {
  EXPECT_EQ(blob_of(std::string()), (bytes{0, 0, 0, 0}));
  // The count is in UTF-16 units, not bytes: 2 units, then 4 bytes.
  EXPECT_EQ(blob_of(std::wstring(L"AB")), (bytes{2, 0, 0, 0, 0x41, 0, 0x42, 0}));
  EXPECT_EQ(blob_of(std::vector<std::wstring>()), (bytes{0, 0, 0, 0}));
  EXPECT_EQ(blob_of(bytes{1, 2}), (bytes{2, 0, 0, 0, 1, 2}));
  // The index comes first: monostate is 0, bool 1 and int32 2, so this is index 2 followed by the
  // four bytes of 5. A monostate is its index alone.
  EXPECT_EQ(blob_of(settings_variant(std::int32_t{5})), (bytes{2, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(blob_of(settings_variant()), (bytes{0, 0, 0, 0}));
  // A tuple adds no count of its own: count 1, the unit 0x0078, then variant index 0 make ten
  // bytes.
  EXPECT_EQ(blob_of(std::make_tuple(std::wstring(L"x"), settings_variant())), (bytes{1, 0, 0, 0, 0x78, 0, 0, 0, 0, 0}));
  EXPECT_EQ(blob_of(std::tuple<>()), bytes{});
  // std::ignore takes a place in the tuple but writes nothing. -2 is 0xFFFE, written low byte
  // first.
  EXPECT_EQ(blob_of(std::make_tuple(std::uint8_t{7}, std::ignore, std::int16_t{-2})), (bytes{7, 0xFE, 0xFF}));
  EXPECT_EQ(blob_of(std::make_pair(true, 'c')), (bytes{1, 'c'}));
  // One entry: map count 1, key length 1, 'a', then the value 1 in four bytes.
  EXPECT_EQ(blob_of(std::map<std::string, std::uint32_t>{{"a", 1}}), (bytes{1, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 0, 0, 0}));
  EXPECT_EQ(blob_of(1.0), (bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // long double has the 8-byte form of the target's double.
  EXPECT_EQ(blob_of(static_cast<long double>(1.0)), (bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // A character outside the basic plane is two UTF-16 units.
  EXPECT_EQ(blob_of(std::wstring(L"\U0001F600")), (bytes{2, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  Json::Value json(Json::objectValue);
  json["a"] = 1;
  // The newline that ends the text belongs to the form and is counted: 7 characters and the
  // newline give 8.
  const std::string text = "{\"a\":1}\n";
  bytes expected{static_cast<std::uint8_t>(text.size()), 0, 0, 0};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(blob_of(json), expected);
}

TEST(BinaryForm, ValuesRoundTrip) {
  // The path holds a character of one UTF-16 unit and one of two units, and an empty name stands
  // between two others, so wrong counts would shift what follows.
  sample_record record{L"C:\\Program Files\\\u00e9\U0001F600", 0xBEEF, {"one", "", "three"}};
  sample_record back;
  DeserializeFromBlob(blob_of(record), back);
  EXPECT_EQ(back.path, record.path);
  EXPECT_EQ(back.flags, record.flags);
  EXPECT_EQ(back.names, record.names);

  // One value for each of the ten alternatives, in index order, with the integers mostly at the
  // ends of their ranges.
  const std::vector<settings_variant> variants = {
      settings_variant(),
      settings_variant(true),
      settings_variant(std::int32_t{-5}),
      settings_variant(std::int64_t{INT64_MIN}),
      settings_variant(std::uint32_t{UINT32_MAX}),
      settings_variant(std::uint64_t{UINT64_MAX}),
      settings_variant(std::string("\xc3\xa9t\xc3\xa9")),
      settings_variant(std::wstring(L"\u00e9t\u00e9")),
      settings_variant(std::vector<std::wstring>{L"a", L""}),
      settings_variant(std::vector<std::byte>{std::byte{0}, std::byte{255}}),
  };
  for (const auto& v : variants) {
    // The target starts out holding a string, so reading a monostate must also replace the old
    // value.
    settings_variant read(std::string("previous"));
    DeserializeFromBlob(blob_of(v), read);
    // Comparing variants compares the index too, so the right number in the wrong alternative
    // fails.
    EXPECT_EQ(read, v) << "index " << v.index();
  }
  // The empty tuple reads from any blob and consumes nothing.
  std::tuple<> empty;
  const bytes three{1, 2, 3};
  in_blob_ref_stream in(three);
  Deserialize(in, empty);
  EXPECT_EQ(in.remaining(), 3u);
}

TEST(BinaryForm, MalformedBlobsGiveTheFormatErrors) {
  struct Case {
    const char* what;
    std::pair<std::string, int> actual;
    std::string message;
    int code;
  };
  const std::string missing = "kvn::serialization::in_blob_stream_base::get_impl: Missing data";
  // Two checks are told apart here. A sequence count of 9 in an 8-byte blob is refused as a count,
  // with code -1. A string count of 3 in a 6-byte blob passes that check and fails later, when
  // only 2 bytes are left, as missing data. Index 10 is the first one past the ten alternatives.
  const Case cases[] = {
      {"narrow count FF FF FF FF", read_error<std::string>({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
       "kvn::serialization::Deserialize: Invalid string size: 4294967295", -1},
      {"wide count FF FF FF FF", read_error<std::wstring>({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}),
       "kvn::serialization::Deserialize: Invalid string size: 4294967295", -1},
      {"narrow count 3 of 2 bytes", read_error<std::string>({3, 0, 0, 0, 0x61, 0x62}), missing, 0},
      {"wide count 2 of 3 bytes", read_error<std::wstring>({2, 0, 0, 0, 0x61, 0, 0x62}), missing, 0},
      {"sequence count 9", read_error<std::vector<std::wstring>>({9, 0, 0, 0, 0, 0, 0, 0}),
       "kvn::serialization::DeserializeSeqContainer: Invalid container size: 9", -1},
      {"byte sequence short", read_error<bytes>({4, 0, 0, 0, 1}), missing, 0},
      {"map count 200", read_error<std::map<int, int>>({200, 0, 0, 0}),
       "kvn::serialization::Deserialize: Invalid container size: 200", -1},
      {"variant index 10", read_error<settings_variant>({10, 0, 0, 0}), "variant index out of range when deserializing",
       13},
      {"variant alternative short", read_error<settings_variant>({3, 0, 0, 0, 1}), missing, 0},
      {"integer short", read_error<std::uint32_t>({1, 2}), missing, 0},
      {"count short", read_error<std::string>({1}), missing, 0},
      {"bad JSON text", read_error<Json::Value>({2, 0, 0, 0, '{', 'x'}), "Invalid JSON data: ", -1},
  };
  for (const auto& c : cases) {
    // The JSON message continues with the parser's own text, so only its beginning is compared.
    if (c.message == "Invalid JSON data: ") {
      EXPECT_EQ(c.actual.first.rfind(c.message, 0), 0u) << c.what << ": " << c.actual.first;
    } else {
      EXPECT_EQ(c.actual.first, c.message) << c.what;
    }
    EXPECT_EQ(c.actual.second, c.code) << c.what;
  }

  std::variant<std::monostate, throwing_alternative> valueless;
  try {
    // emplace destroys the monostate and then calls the constructor that throws, which leaves the
    // variant with no value.
    valueless.emplace<1>(1);
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(valueless.valueless_by_exception());
  try {
    blob_of(valueless);
    // Without this line the test would pass if the write raised nothing.
    ADD_FAILURE() << "a valueless variant was written";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "trying to serialize a valueless variant");
    EXPECT_EQ(e.code(), 87);
  }
}

TEST(BinaryForm, StagedSmallWritesEqualOneLargeWrite) {
  bytes data(300);
  // Neighbouring bytes differ, so a lost or misplaced piece changes the result. The values wrap at
  // 256: byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  out_blob_stream pieces;
  for (auto b : data) pieces.write(&b, 1);
  out_blob_stream whole;
  whole.write(data.data(), data.size());
  // Splits the data at 200, so a large write is followed by another one on the same stream.
  out_blob_stream mixed;
  mixed.write(data.data(), 200);
  mixed.write(data.data() + 200, 100);
  EXPECT_EQ(pieces.finish(), data);
  EXPECT_EQ(whole.finish(), data);
  EXPECT_EQ(mixed.finish(), data);
}

// An allocator that records the largest single allocation made through it.
std::size_t largest_allocation = 0;
template <typename T>
struct recording_allocator {
  using value_type = T;
  recording_allocator() = default;
  // Containers may rebind the allocator to another type, which needs this conversion.
  template <typename U>
  recording_allocator(const recording_allocator<U>&) {}
  T* allocate(std::size_t n) {
    // Records bytes, not elements. The counter is a global, so copies and rebound allocators
    // report to the same place; the test sets it to 0 before each read.
    largest_allocation = std::max(largest_allocation, n * sizeof(T));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  // Always equal, since the memory comes from std::allocator and any instance can free what
  // another allocated.
  bool operator==(const recording_allocator&) const { return true; }
};

// A count within the blob's length but beyond its remaining bytes must not make
// the reader allocate for the count.
TEST(BinaryForm, CountsThatExceedTheRemainingBytesAllocateNothingForThem) {
  // The count equals the blob's length, so it is not refused as too large, yet only 3996 bytes
  // follow it.
  bytes blob(4000, 0);
  blob[0] = 0xA0;  // 4000 = 0x0FA0
  blob[1] = 0x0F;

  largest_allocation = 0;
  std::basic_string<wchar_t, std::char_traits<wchar_t>, recording_allocator<wchar_t>> wide;
  in_blob_ref_stream wide_in(blob);
  EXPECT_THROW(Deserialize(wide_in, wide), std::runtime_error);
  EXPECT_LT(largest_allocation, blob.size()) << "wide string sized from its count";

  largest_allocation = 0;
  std::vector<std::uint64_t, recording_allocator<std::uint64_t>> numbers;
  in_blob_ref_stream numbers_in(blob);
  EXPECT_THROW(Deserialize(numbers_in, numbers), std::runtime_error);
  // The count would call for 4000 * 8 = 32000 bytes. The 499 whole values that the remaining 3996
  // bytes can hold need 3992, which stays within the limit.
  EXPECT_LE(largest_allocation, blob.size()) << "sequence sized from its count";

  largest_allocation = 0;
  std::vector<std::uint8_t, recording_allocator<std::uint8_t>> raw;
  in_blob_ref_stream raw_in(blob);
  EXPECT_THROW(Deserialize(raw_in, raw), std::runtime_error);
  // For single bytes the count compares directly with what remains, 4000 against 3996, so the read
  // must fail before it allocates anything.
  EXPECT_EQ(largest_allocation, 0u) << "byte sequence sized from its count";
}

}  // namespace
}  // namespace kvn::serialization
namespace kvn::serialization {
namespace {

// A blob from another process may hold any byte where a bool stands: every byte
// other than 0 reads as true.
TEST(BinaryForm, ABoolReadsAnyNonZeroByteAsTrue) {
  for (const std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0xFF}}) {
    // Starts as the opposite of the expected result, so a read that leaves it untouched fails.
    bool flag = byte == 0;
    DeserializeFromBlob(bytes{byte}, flag);
    EXPECT_EQ(flag, byte != 0) << int{byte};
    settings_variant value;
    // The same rule must hold inside a variant, where index 1 selects the bool.
    DeserializeFromBlob(bytes{1, 0, 0, 0, byte}, value);
    ASSERT_EQ(value.index(), 1u);
    EXPECT_EQ(std::get<bool>(value), byte != 0) << int{byte};
  }
}

TEST(BinaryForm, AnOptionalIsAPresenceByteAndItsValue) {
  using maybe_record = std::optional<sample_record>;
  EXPECT_EQ(blob_of(std::optional<std::int16_t>{}), bytes{0});
  EXPECT_EQ(blob_of(std::optional<std::int16_t>{-2}), (bytes{1, 0xFE, 0xFF}));
  // Any byte other than 0 means present; a present value is read from its defaults.
  maybe_record read = sample_record{L"old", 7, {"x"}};
  // Byte 2 means present, then come path count 1, 'p' as one unit, flags 3 and names count 0. The
  // old flags 7 and the name "x" must not survive.
  DeserializeFromBlob(bytes{2, 1, 0, 0, 0, 'p', 0, 3, 0, 0, 0, 0, 0}, read);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, L"p");
  EXPECT_EQ(read->flags, 3);
  EXPECT_TRUE(read->names.empty());
  // Absence clears the value held before and takes just the presence byte; the 0xFF after it is
  // not read.
  DeserializeFromBlob(bytes{0, 0xFF}, read);
  EXPECT_FALSE(read);
  EXPECT_EQ(read_error<maybe_record>(bytes{}).first, "kvn::serialization::in_blob_stream_base::get_impl: Missing data");
}

// A form of one's own replaces the generic one, also for a type the generic rules know.
struct tagged_count {
  std::uint32_t count = 0;
};
}  // namespace

// Each value is the byte 0xAB followed by the count in its ordinary four-byte form, five bytes in
// all. Both directions have to agree on that order.
template <>
struct binary_form_traits<tagged_count> {
  static void write(out_stream_ifc& out, const tagged_count& value) {
    const std::uint8_t tag = 0xAB;
    out.write(&tag, 1);
    Serialize(out, value.count);
  }
  static void read(in_stream_ifc& in, tagged_count& value) {
    std::uint8_t tag = 0;
    in.read(&tag, 1);
    // The tag is checked before the count is read, so a wrong tag leaves the value unchanged.
    if (tag != 0xAB) throw kvn::exceptions::error("bad tag");
    Deserialize(in, value.count);
  }
};

namespace {
TEST(BinaryForm, AFormOfItsOwnIsUsedInsideContainers) {
  // The vector writes its own count and then uses the special form for each element: 4 + 2 * 5 =
  // 14 bytes.
  const std::vector<tagged_count> values{{1}, {2}};
  const bytes blob = blob_of(values);
  EXPECT_EQ(blob, (bytes{2, 0, 0, 0, 0xAB, 1, 0, 0, 0, 0xAB, 2, 0, 0, 0}));
  std::vector<tagged_count> read;
  DeserializeFromBlob(blob, read);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].count, 2u);
  EXPECT_EQ(read_error<tagged_count>(bytes{0, 1, 0, 0, 0}).first, "bad tag");
}

// The writer puts an infinite real out as 1e+9999 (and NaN as null); the reader
// takes any real too large for a double back as an infinity of its sign.
TEST(BinaryForm, JsonInfinitiesReadBackAndNaNStaysNull) {
  const double inf = std::numeric_limits<double>::infinity();
  Json::Value sent(Json::objectValue);
  sent["up"] = inf;
  sent["list"].append(-inf);
  sent["list"].append(1.5);
  sent["list"].append(std::numeric_limits<double>::quiet_NaN());
  sent["text"] = "1e+9999";
  // Members come out sorted by name, not in the order they were set. The string "1e+9999" keeps
  // its quotes and must come back as a string.
  const std::string text = "{\"list\":[-1e+9999,1.5,null],\"text\":\"1e+9999\",\"up\":1e+9999}\n";
  bytes expected{static_cast<std::uint8_t>(text.size()), 0, 0, 0};
  expected.insert(expected.end(), text.begin(), text.end());
  ASSERT_EQ(blob_of(sent), expected);
  Json::Value back;
  DeserializeFromBlob(expected, back);
  EXPECT_EQ(back["up"].asDouble(), inf);
  EXPECT_EQ(back["list"][0].asDouble(), -inf);
  EXPECT_EQ(back["list"][1].asDouble(), 1.5);
  EXPECT_TRUE(back["list"][2].isNull());
  EXPECT_EQ(back["text"].asString(), "1e+9999");

  // The "json" data kind reads its bare text the same way.
  json_data_t data;
  data.SetSerializedData(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(data.Value()["up"].asDouble(), inf);

  struct read_case {
    std::string text;
    bool accepted;
    double first;  // the first array element, when the text is accepted
  };
  // A number too large for a double is accepted in either letter case and with spaces or a comment
  // around it, while 1e-9999 is too small and reads as 0. The rejected texts show that such a
  // number does not excuse bad syntax: an unclosed array, a trailing comma, characters stuck to
  // the number, a doubled sign or a leading zero.
  const read_case cases[] = {
      {"[2e400]", true, inf},
      {"[-1E+309, 0]", true, -inf},
      {"[ 1e+9999 , -1e+9999 ]", true, inf},
      {"[1e-9999]", true, 0.0},
      {"[1e+9999 // 1e+9999 \" a comment\n]", true, inf},
      {"[1e+9999", false, 0.0},
      {"[1e+9999,]", false, 0.0},
      {"[1e+9999x]", false, 0.0},
      {"[1e+9999.5]", false, 0.0},
      {"[--1e+9999]", false, 0.0},
      {"[01e+9999]", false, 0.0},
  };
  for (const read_case& c : cases) {
    bytes blob{static_cast<std::uint8_t>(c.text.size()), 0, 0, 0};
    blob.insert(blob.end(), c.text.begin(), c.text.end());
    if (!c.accepted) {
      const auto error = read_error<Json::Value>(blob);
      EXPECT_EQ(error.first.rfind("Invalid JSON data: ", 0), 0u) << c.text << ": " << error.first;
      continue;
    }
    Json::Value read;
    // Asserts with the text of the case, since an exception here would otherwise end the test
    // without naming it.
    ASSERT_NO_THROW(DeserializeFromBlob(blob, read)) << c.text;
    EXPECT_EQ(read[0].asDouble(), c.first) << c.text;
  }
  // Text inside strings is never taken for a number.
  const std::string quoted = "[\"\\\"1e+9999\", 1e+9999]";
  bytes blob{static_cast<std::uint8_t>(quoted.size()), 0, 0, 0};
  blob.insert(blob.end(), quoted.begin(), quoted.end());
  Json::Value read;
  DeserializeFromBlob(blob, read);
  // The string contains an escaped quote. A reader that took it for the end of the string would
  // treat the 1e+9999 after it as a number.
  EXPECT_EQ(read[0].asString(), "\"1e+9999");
  EXPECT_EQ(read[1].asDouble(), inf);
}

}  // namespace
}  // namespace kvn::serialization
