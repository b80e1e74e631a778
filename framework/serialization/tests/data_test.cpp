/*
 * Checks data objects that hold a typed value, a serialized blob or both, along with the type
 * names they report and the holder accessors on top of them. The usual path is to store one form
 * with MutableValue or SetSerializedData, read the other, and compare exact bytes or exact error
 * text. blob_of and error_of turn those reads into plain values that EXPECT_EQ can compare. The
 * traits specializations sit between two anonymous namespaces, because a template can be
 * specialized only in a namespace that encloses it, and they must come before the first use of
 * their types.
 */
#include "framework/serialization/data.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "framework/serialization/data_access.h"

namespace kvn::serialization {
namespace {

using bytes = std::vector<std::uint8_t>;

struct probe_input {
  std::wstring path;
  std::int32_t value = 0;
};
enum class probe_kind { one = 1 };

}  // namespace

// The order of this tuple is the order of the bytes in the blob, and type_name replaces the local
// C++ name in GetTypeName.
template <>
struct record_traits<probe_input> {
  static constexpr const char* type_name = "struct kvn::settings::GetPropertyOrDefaultInput";
  static constexpr auto fields = std::make_tuple(field("path", &probe_input::path), field("value", &probe_input::value));
};
template <>
struct type_name_traits<probe_kind> {
  static constexpr const char* name = "enum kvn::event_routing::enumerate_handlers::handler_type";
};

namespace {

// Copies the bytes, so the result does not depend on the object's own buffer. The address must be
// non-null even for an empty blob. The check is an EXPECT because ASSERT macros need a function
// returning void.
bytes blob_of(const IData& data) {
  const std::uint8_t* address = nullptr;
  std::size_t size = 0;
  data.GetSerializedData(address, size);
  EXPECT_NE(address, nullptr);
  return bytes(address, address + size);
}

// A call that does not throw yields "no error", so a missing exception shows up as a text
// mismatch. Exceptions of other classes pass through and fail the test.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const kvn::exceptions::error& e) {
    return e.what();
  }
  return "no error";
}

TEST(TypeNames, AreTheCompilersSpelling) {
  using wstring_list = std::vector<std::wstring>;
  const std::string wide = "class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> >";
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Short names such as "uint32" and "binary" apply to a type on its own. As a template argument
  // the same kind of type gets its long spelling, such as __int64, and detail::compiler_name gives
  // that spelling even for the byte vector.
  const Case cases[] = {
      {GetTypeName<std::tuple<>>(), "class std::tuple<>"},
      {GetTypeName<std::tuple<wstring_list>>(),
       "class std::tuple<class std::vector<" + wide + ",class std::allocator<" + wide + " > > >"},
      {GetTypeName<probe_input>(), "struct kvn::settings::GetPropertyOrDefaultInput"},
      {GetTypeName<unknown_data>(), "struct kvn::serialization::unknown_data"},
      {GetTypeName<std::tuple<std::int64_t, std::uint64_t, std::int8_t, std::uint16_t>>(),
       "class std::tuple<__int64,unsigned __int64,signed char,unsigned short>"},
      {GetTypeName<std::pair<int, std::string>>(),
       "struct std::pair<int,class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > >"},
      {GetTypeName<std::map<int, bool>>(),
       "class std::map<int,bool,struct std::less<int>,class std::allocator<struct std::pair<int const ,bool> > >"},
      {GetTypeName<std::tuple<std::variant<std::monostate, bool>, probe_kind>>(),
       "class std::tuple<class std::variant<struct std::monostate,bool>,enum "
       "kvn::event_routing::enumerate_handlers::handler_type>"},
      {GetTypeName<std::uint32_t>(), "uint32"},
      {GetTypeName<std::vector<std::uint8_t>>(), "binary"},
      {GetTypeName<long double>(), "long double"},
      {detail::compiler_name<std::vector<std::uint8_t>>(),
       "class std::vector<unsigned char,class std::allocator<unsigned char> >"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ConcreteData, AFreshObjectHasNeitherForm) {
  IntegerData<std::int32_t> data;
  EXPECT_EQ(data.GetTypeName(), "int32");
  // state() is a set of two bits: 1 means the value is present and 2 means the blob is, so 3 is
  // both and 0 is neither.
  EXPECT_EQ(data.state(), 0u);
  EXPECT_EQ(error_of([&] { data.Value(); }), "kvn::serialization::ConcreteData<int>::Value: Invalid data.");
  EXPECT_EQ(error_of([&] { blob_of(data); }), "kvn::serialization::ConcreteData<int>::GetSerializedData: Invalid data.");
  blob_data_t blob;
  EXPECT_EQ(error_of([&] { blob_of(blob); }),
            "kvn::serialization::ConcreteData<class std::vector<unsigned char,class std::allocator<unsigned char> > "
            ">::GetSerializedData: Invalid data.");
}

// An object known only as IData takes its type's default value, replacing a blob.
TEST(ConcreteData, DefaultValueBecomesTheOnlyForm) {
  IntegerData<std::int32_t> data;
  // A non-zero number, so that reading 0 later proves the blob was dropped and not decoded.
  const std::uint8_t seven[] = {7, 0, 0, 0};
  data.SetSerializedData(seven, sizeof seven);
  IData& plain = data;
  auto* defaultable = dynamic_cast<IDefaultValueData*>(&plain);
  ASSERT_NE(defaultable, nullptr);
  defaultable->SetDefaultValue();
  EXPECT_EQ(data.Value(), 0);
  EXPECT_EQ(blob_of(data), std::vector<std::uint8_t>({0, 0, 0, 0}));
}

TEST(ConcreteData, ConvertsLazilyBetweenValueAndBlob) {
  IntegerData<std::uint32_t> number;
  const bytes three{1, 2, 3};
  // SetSerializedData takes a blob of any length; the size is tested only when Value decodes it.
  number.SetSerializedData(three.data(), three.size());
  EXPECT_EQ(error_of([&] { number.Value(); }),
            "kvn::serialization::PodData<unsigned int>::Deserialize: Invalid blob size.");
  // A failed decode leaves the object as it was, with the blob alone.
  EXPECT_EQ(number.state(), 2u);
  const bytes one{1, 0, 0, 0};
  number.SetSerializedData(one.data(), one.size());
  EXPECT_EQ(number.Value(), 1u);
  EXPECT_EQ(number.state(), 3u);

  // A new blob replaces the decoded value.
  const bytes two{2, 0, 0, 0};
  number.SetSerializedData(two.data(), two.size());
  EXPECT_EQ(number.Value(), 2u);
  // A value write makes the next blob a fresh encoding.
  number.MutableValue() = 0x01020304;
  // MutableValue cleared the blob bit, as the caller may change the value through the reference.
  // Reading the blob then encodes it again, low byte first, and brings the state back to 3.
  EXPECT_EQ(number.state(), 1u);
  EXPECT_EQ(blob_of(number), (bytes{4, 3, 2, 1}));
  EXPECT_EQ(number.state(), 3u);

  wstring_data_t wide;
  // Five bytes hold two 2-byte units, 0x41 and 0x42; the odd last byte is ignored.
  const bytes five{0x41, 0, 0x42, 0, 0x43};
  wide.SetSerializedData(five.data(), five.size());
  EXPECT_EQ(wide.Value(), L"AB");
  wide.MutableValue() = L"AB";
  EXPECT_EQ(blob_of(wide), (bytes{0x41, 0, 0x42, 0}));

  blob_data_t empty;
  // Called for its effect alone: it makes an empty value present. Without it the object would have
  // neither form and blob_of would throw.
  empty.MutableValue();
  EXPECT_TRUE(blob_of(empty).empty());

  json_data_t json;
  json.MutableValue()["a"] = 1;
  const bytes text = blob_of(json);
  EXPECT_EQ(std::string(text.begin(), text.end()), "{\"a\":1}\n");
  const std::string bad = "{\"a\":";
  json.SetSerializedData(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
  // rfind with position 0 tests for a prefix, because the rest of the message comes from the JSON
  // parser.
  EXPECT_EQ(error_of([&] { json.Value(); }).rfind("Invalid JSON data: ", 0), 0u);

  PodData<long double> real;
  real.MutableValue() = 2.5;
  // A long double takes 8 bytes in the blob, whatever its size in memory.
  EXPECT_EQ(blob_of(real).size(), 8u);
  EXPECT_EQ(real.GetTypeName(), "long double");

  SerializableData<probe_input> record;
  record.MutableValue() = probe_input{L"x", 5};
  // The string is a 4-byte length of 1 followed by one 2-byte unit; the number 5 follows in 4
  // bytes without padding.
  EXPECT_EQ(blob_of(record), (bytes{1, 0, 0, 0, 'x', 0, 5, 0, 0, 0}));
  EXPECT_EQ(record.GetTypeName(), "struct kvn::settings::GetPropertyOrDefaultInput");
}

TEST(ConcreteData, ABoolObjectReadsAnyNonZeroByteAsTrue) {
  for (const std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{0x80}}) {
    PodData<bool> flag;
    const bytes blob{byte};
    flag.SetSerializedData(blob.data(), blob.size());
    // Streaming the byte as an int prints a number instead of a character.
    EXPECT_EQ(flag.Value(), byte != 0) << int{byte};
  }
}

TEST(ConcreteData, ConcurrentReadersDecodeOnce) {
  for (int round = 0; round < 50; ++round) {
    // A new object in each round starts with the blob alone, so the four readers compete for the
    // first decode every time.
    SerializableData<std::vector<std::wstring>> data;
    const bytes blob = SerializeToBlob(std::vector<std::wstring>(20, L"text"));
    data.SetSerializedData(blob.data(), blob.size());
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 4; ++i)
      readers.emplace_back([&] {
        if (data.Value().size() != 20 || data.Value()[19] != L"text") ++wrong;
        if (blob_of(data) != blob) ++wrong;
      });
    // The threads capture data, blob and wrong by reference, so they must end before the count is
    // read and the round's objects are destroyed.
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(DataAccess, AccessorsReadOnlyTheirOwnClass) {
  std::shared_ptr<IDataHolder> holder;
  // Fills the empty holder with new data and returns a pointer to the value inside it, so the
  // pointer is good only while the data lives.
  std::int32_t* value = MakeDataValue<std::int32_t>(holder);
  ASSERT_NE(value, nullptr);
  *value = 42;
  std::shared_ptr<const IDataHolder> reader = holder;
  ASSERT_NE(DataValuePtr<std::int32_t>(reader), nullptr);
  EXPECT_EQ(*DataValuePtr<std::int32_t>(reader), 42);
  // A different type gives null even when the size matches; the four bytes are not reinterpreted.
  EXPECT_EQ(DataValuePtr<std::uint32_t>(reader), nullptr);
  EXPECT_EQ(DataValuePtr<std::int32_t>(nullptr), nullptr);
  EXPECT_EQ(blob_of(*holder->GetData()), (bytes{42, 0, 0, 0}));

  std::wstring buffer;
  EXPECT_EQ(GetWStringValue(reader, buffer), nullptr);
  auto wide = CreateWStringData(L"w\u00e9");
  ASSERT_NE(GetWStringValue(wide, buffer), nullptr);
  EXPECT_EQ(*GetWStringValue(wide, buffer), L"w\u00e9");

  std::shared_ptr<IDataHolder> narrow;
  *MakeDataValue<std::string>(narrow) = "caf\xc3\xa9";
  const std::wstring* converted = GetWStringValue(narrow, buffer);
  // Narrow text is decoded from UTF-8 into the caller's buffer, here five bytes into four
  // characters. The result then points to that buffer and changes with it.
  EXPECT_EQ(converted, &buffer);
  EXPECT_EQ(buffer, L"caf\u00e9");

  std::shared_ptr<IDataHolder> unknown;
  unknown_data* carrier = MakeDataValue<unknown_data>(unknown);
  ASSERT_NE(carrier, nullptr);
  carrier->type_name = "T";
  carrier->data = {9};
  EXPECT_EQ(DataValuePtr<std::string>(unknown), nullptr);
  // The blob is the name with its 4-byte length, then the payload with its own: 1, 'T', 1, 9.
  EXPECT_EQ(blob_of(*unknown->GetData()), (bytes{1, 0, 0, 0, 'T', 1, 0, 0, 0, 9}));
}

}  // namespace
}  // namespace kvn::serialization
