/*
 * Checks the conversion between data holders and JSON envelopes, which carry a signature, a type
 * name and the data. ToJson picks a converter by the name the data reports, and FromJson by the
 * name in the envelope; both answer null when no converter has that name. Converters can be
 * registered at run time and last as long as the returned registration object. The last test sends
 * a range of values through text and back, and needs python3 to read the same text independently.
 */
#include "framework/serialization/json_conversion_module.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "framework/serialization/type_registration.h"
#include "framework/serialization/tests/json_test_support.h"

namespace kvn::serialization {
namespace {

using bytes = std::vector<std::uint8_t>;

using testing::parse;

std::string compact(const Json::Value& value) { return testing::compact(value, false); }

// Types that are not built in must be registered before this is called, or no data can be made for
// them. A null target is reported and then skipped, so the failure does not turn into a write
// through null.
template <typename T>
std::shared_ptr<IDataHolder> holder_of(const T& value) {
  std::shared_ptr<IDataHolder> holder;
  T* target = MakeDataValue<T>(holder);
  EXPECT_NE(target, nullptr) << GetTypeName<T>();
  if (target) *target = value;
  return holder;
}

bytes blob_of(const std::shared_ptr<IDataHolder>& holder) {
  const std::uint8_t* address = nullptr;
  std::size_t size = 0;
  holder->GetData()->GetSerializedData(address, size);
  return bytes(address, address + size);
}

TEST(JsonConversionModule, WrapsDataInTheEnvelopeAndBack) {
  auto module = AcquireJsonConversionModule();
  EXPECT_EQ(module->GetInterfaceVersion(), 3);
  const Json::Value envelope = module->ToJson(holder_of(std::uint32_t{7}));
  // The members appear in alphabetical order because the JSON library keeps object members sorted
  // by name.
  EXPECT_EQ(compact(envelope), R"({"data":7,"signature":"9A72A4B6-3419-4C56-81AD-866403B280F6","type":"uint32"})");
  EXPECT_EQ(envelope["data"].type(), Json::uintValue);
  auto back = module->FromJson(envelope, true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetData()->GetTypeName(), "uint32");
  EXPECT_EQ(*DataValuePtr<std::uint32_t>(back), 7u);

  Json::Value lower = envelope;
  lower["signature"] = "9a72a4b6-3419-4c56-81ad-866403b280f6";
  // With true the signature must match exactly, including the case of its letters; with false it
  // is not compared.
  EXPECT_EQ(module->FromJson(lower, true), nullptr);
  EXPECT_NE(module->FromJson(lower, false), nullptr);

  // A known type with an unfit value throws, while an unknown type or a malformed envelope gives
  // null. Here 256 is one more than a uint8 can hold.
  Json::Value overflow = module->MakeEnvelope("uint8", Json::Value(256));
  try {
    module->FromJson(overflow, true);
    ADD_FAILURE() << "256 was read into uint8";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "kvn::serialization::FromJson: Numeric value overflow.");
  }
  EXPECT_EQ(module->FromJson(module->MakeEnvelope("no converter", Json::Value(1)), true), nullptr);
  // The next three inputs are not envelopes: an array, a type that is not a string, and an object
  // without data.
  EXPECT_EQ(module->FromJson(parse("[1]"), false), nullptr);
  EXPECT_EQ(module->FromJson(parse(R"({"type":1,"data":1})"), false), nullptr);
  EXPECT_EQ(module->FromJson(parse(R"({"type":"int32"})"), false), nullptr);
  EXPECT_TRUE(module->ToJson(nullptr).isNull());

  std::string type = "kept";
  Json::Value data = "kept";
  EXPECT_TRUE(module->ReadEnvelope(parse(R"({"type":"x","data":[1]})"), type, data, false));
  EXPECT_EQ(type, "x");
  EXPECT_EQ(data, parse("[1]"));
  // Reset to a marker so the two failing calls below can show that ReadEnvelope leaves its outputs
  // alone on failure. The first fails only because the signature is required and absent.
  type = "kept";
  EXPECT_FALSE(module->ReadEnvelope(parse(R"({"type":"x","data":[1]})"), type, data, true));
  EXPECT_FALSE(module->ReadEnvelope(parse("null"), type, data, false));
  EXPECT_EQ(type, "kept");
}

TEST(JsonConversionModule, NullDataAndJsonData) {
  auto module = AcquireJsonConversionModule();
  const char* names[] = {"binary", "string", "wstring", "bool", "char", "int8", "int16", "int32", "int64", "uint8",
                         "uint16", "uint32", "uint64", "float", "double", "long double"};
  // Null data gives a null holder for these names instead of an exception. "json" is the exception
  // below, since null is a JSON value in its own right.
  for (const char* name : names)
    EXPECT_EQ(module->FromJson(module->MakeEnvelope(name, Json::Value()), true), nullptr) << name;
  auto null_json = module->FromJson(module->MakeEnvelope("json", Json::Value()), true);
  ASSERT_NE(null_json, nullptr);
  EXPECT_TRUE(DataValuePtr<Json::Value>(null_json)->isNull());

  // JSON data that already is an envelope is not wrapped twice; other JSON is.
  const Json::Value inner = module->MakeEnvelope("int32", Json::Value(5));
  EXPECT_EQ(module->ToJson(holder_of(inner)), inner);
  const Json::Value wrapped = module->ToJson(holder_of(parse("[1,2]")));
  EXPECT_EQ(wrapped["type"].asString(), "json");
  EXPECT_EQ(wrapped["data"], parse("[1,2]"));

  // Data of a type without a converter gives null, not an envelope.
  auto cookie = RegisterCustomData<SerializableData<std::tuple<bool, bool>>>();
  EXPECT_TRUE(module->ToJson(holder_of(std::make_tuple(true, false))).isNull());
}

TEST(JsonConversionModule, RegistrationsOfOneNameTakeOverInOrder) {
  auto module = AcquireJsonConversionModule();
  // The written number ignores the data and identifies the registration, so the envelope's "data"
  // tells which converter ran.
  auto writer = [](int n) {
    return [n](const std::shared_ptr<const IDataHolder>&) { return Json::Value(n); };
  };
  auto reader = [](const Json::Value&) { return std::shared_ptr<IDataHolder>(); };
  // The result has to be kept in a variable: releasing it would end the registration and the check
  // below would prove nothing.
  auto first = module->RegisterConverter("int16", writer(1), reader);
  // The module's own "int16" converter came first and stays in use.
  EXPECT_EQ(module->ToJson(holder_of(std::int16_t{9}))["data"], Json::Value(9));

  auto a = module->RegisterConverter("probe.name", writer(1), reader);
  auto b = module->RegisterConverter("probe.name", writer(2), reader);
  auto bin = AcquireBinSerializationModule()->RegisterCreator(
      "probe.name", [](const std::string&) -> std::shared_ptr<IData> { return std::make_shared<PodData<bool>>(); });
  // ToJson looks up the converter by what GetTypeName returns, so this override is enough to send
  // a bool to the "probe.name" converters.
  struct named_bool final : PodData<bool> {
    std::string GetTypeName() const override { return "probe.name"; }
  };
  auto data = std::make_shared<named_bool>();
  data->MutableValue() = true;
  auto holder = AcquireBinSerializationModule()->CreateData(data, nullptr);
  EXPECT_EQ(module->ToJson(holder)["data"], Json::Value(1));
  // Releasing the registration in use hands the name to the next oldest one, so the result goes
  // from 1 to 2. Once both are gone the name has no converter, and a later registration can take
  // it again.
  a.reset();
  EXPECT_EQ(module->ToJson(holder)["data"], Json::Value(2));
  b.reset();
  EXPECT_TRUE(module->ToJson(holder).isNull());
  auto c = module->RegisterConverter("probe.name", writer(3), reader);
  EXPECT_EQ(module->ToJson(holder)["data"], Json::Value(3));
}

TEST(JsonConversionModule, ValueFromJsonDataReadsEnvelopesAndBareValues) {
  auto module = AcquireJsonConversionModule();
  const std::string empty_name = GetTypeName<std::tuple<>>();
  std::tuple<> empty;
  // An envelope must carry the requested name, while bare JSON is read straight as the requested
  // type.
  EXPECT_TRUE(ValueFromJsonData(holder_of(module->MakeEnvelope(empty_name, parse("[]"))), empty_name, empty));
  EXPECT_TRUE(ValueFromJsonData(holder_of(parse("[]")), empty_name, empty));
  EXPECT_FALSE(ValueFromJsonData(holder_of(module->MakeEnvelope("other", parse("[]"))), empty_name, empty));
  // One element does not fit an empty tuple. FromJson throws for that mismatch, but this function
  // reports it as false, as it does for data that is not JSON and for a null holder.
  EXPECT_FALSE(ValueFromJsonData(holder_of(module->MakeEnvelope(empty_name, parse("[1]"))), empty_name, empty));
  EXPECT_FALSE(ValueFromJsonData(holder_of(std::int32_t{1}), empty_name, empty));
  EXPECT_FALSE(ValueFromJsonData(nullptr, empty_name, empty));
  std::tuple<std::vector<std::wstring>> list;
  // The outer array is the tuple and the inner one is its single vector element.
  EXPECT_TRUE(ValueFromJsonData(holder_of(parse(R"([["a","\u00e9"]])")), GetTypeName<decltype(list)>(), list));
  EXPECT_EQ(std::get<0>(list), (std::vector<std::wstring>{L"a", L"\u00e9"}));
}

// Every built-in kind goes binary -> JSON envelope -> binary unchanged; the
// envelopes are written as text for Python's json module to read.
TEST(JsonConversionModule, EveryConverterRoundTripsAndPythonReadsTheEnvelopes) {
  auto module = AcquireJsonConversionModule();
  // The tuples have no built-in support, so they must be registered before holder_of creates them
  // in the list below.
  RegisterTypeForProcess<std::tuple<std::wstring, std::vector<std::wstring>>, 1>();
  RegisterTypeForProcess<std::tuple<>, 1>();
  // The values sit at the edges of each kind: empty, smallest, largest, and text beyond the 16-bit
  // character range. The 64-bit limits would lose digits if they passed through a double, and the
  // smallest double survives only if enough digits are written.
  std::vector<std::shared_ptr<IDataHolder>> values = {
      holder_of(bytes{}),
      holder_of(bytes{0, 1, 255}),
      holder_of(parse(R"({"a":[1,2.5,"\u00e9"],"b":null})")),
      holder_of(std::string()),
      holder_of(std::string("caf\xc3\xa9 \xf0\x9f\x98\x80")),
      holder_of(std::wstring()),
      holder_of(std::wstring(L"\u00e9t\u00e9 \u4e2d \U0001F600 \"quoted\"\n")),
      holder_of(true),
      holder_of(false),
      holder_of('A'),
      holder_of(std::numeric_limits<char>::min()),
      holder_of(std::numeric_limits<std::int8_t>::min()),
      holder_of(std::numeric_limits<std::int16_t>::min()),
      holder_of(std::numeric_limits<std::int32_t>::min()),
      holder_of(std::numeric_limits<std::int32_t>::max()),
      holder_of(std::numeric_limits<std::int64_t>::min()),
      holder_of(std::numeric_limits<std::int64_t>::max()),
      holder_of(std::numeric_limits<std::uint8_t>::max()),
      holder_of(std::numeric_limits<std::uint16_t>::max()),
      holder_of(std::numeric_limits<std::uint32_t>::max()),
      holder_of(std::uint64_t{0}),
      holder_of(std::numeric_limits<std::uint64_t>::max()),
      holder_of(-1.5f),
      holder_of(std::numeric_limits<float>::max()),
      holder_of(0.1),
      holder_of(std::numeric_limits<double>::max()),
      holder_of(std::numeric_limits<double>::denorm_min()),
      holder_of(static_cast<long double>(-2.25)),
      holder_of(std::tuple<>()),
      holder_of(std::make_tuple(std::wstring(L"\u00e9"), std::vector<std::wstring>{L"", L"x"})),
  };
  // getenv is tested first because a std::string cannot be built from null. The file is
  // overwritten on each run.
  const std::string path = std::string(std::getenv("KVN_MACHINE") ? std::getenv("KVN_MACHINE") : ".") + "/envelopes.txt";
  std::ofstream out(path, std::ios::binary);
  for (const auto& holder : values) {
    const std::string type = holder->GetData()->GetTypeName();
    const bytes original = blob_of(holder);
    const Json::Value envelope = module->ToJson(holder);
    ASSERT_TRUE(envelope.isObject()) << type;
    EXPECT_EQ(envelope["type"].asString(), type);
    const std::string text = compact(envelope);
    out << text << "\n";
    // Reads the text and not the envelope object, so the number formatting and escaping are
    // covered by the round trip too.
    auto back = module->FromJson(parse(text), true);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_EQ(back->GetData()->GetTypeName(), type);
    EXPECT_EQ(blob_of(back), original) << text;
  }
  // Flushes the file before python3 opens it; otherwise the last lines could still be in the
  // buffer.
  out.close();

  // The script is passed in single quotes, so it uses only double quotes inside. A failed assert
  // ends it before the print, and then there is no line for fgets to read.
  const std::string command =
      "python3 -c 'import json,sys\n"
      "n=0\n"
      "for line in open(sys.argv[1],encoding=\"utf-8\"):\n"
      "  e=json.loads(line)\n"
      "  assert set(e)=={\"signature\",\"type\",\"data\"}, line\n"
      "  assert e[\"signature\"]==\"9A72A4B6-3419-4C56-81AD-866403B280F6\"\n"
      "  n+=1\n"
      "print(n)' '" +
      path + "'";
  // The deleter calls pclose even when an ASSERT below leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe.get()), nullptr) << "python3 did not read the envelopes";
  // One line per value also shows that line breaks inside strings are written as escapes.
  EXPECT_EQ(std::stoul(line), values.size());
}

}  // namespace
}  // namespace kvn::serialization
