// A bounded mutation fuzzer over the binary reader: valid blobs of the system's
// payload shapes are mutated by a seeded generator and read back through data
// objects. Every read must end in a value or in one of the format errors; a
// crash, a leak or any other exception fails the test.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "framework/serialization/data.h"
#include "framework/settings_accessor/value.h"

namespace kvn::serialization {
namespace {

using bytes = std::vector<std::uint8_t>;

struct fuzz_record {
  std::string name;
  std::wstring text;
  std::vector<std::wstring> list;
  std::map<std::string, std::int64_t> numbers;
  Json::Value json;
  kvn::settings_lite::Value value;
  std::vector<std::pair<std::uint8_t, bytes>> pairs;
};

}  // namespace

template <>
struct record_traits<fuzz_record> {
  static constexpr const char* type_name = "struct kvn::serialization::fuzz_record";
  static constexpr auto fields = std::make_tuple(
      field("name", &fuzz_record::name), field("text", &fuzz_record::text), field("list", &fuzz_record::list),
      field("numbers", &fuzz_record::numbers), field("json", &fuzz_record::json), field("value", &fuzz_record::value),
      field("pairs", &fuzz_record::pairs));
};

namespace {

// The errors the binary form and the data objects may raise for bad input.
bool is_format_error(const std::string& message) {
  const char* prefixes[] = {
      "kvn::serialization::in_blob_stream_base::get_impl: Missing data",
      "kvn::serialization::Deserialize: Invalid string size: ",
      "kvn::serialization::DeserializeSeqContainer: Invalid container size: ",
      "kvn::serialization::Deserialize: Invalid container size: ",
      "variant index out of range when deserializing",
      "Invalid JSON data: ",
      "kvn::serialization::PodData<",
  };
  for (const char* prefix : prefixes)
    if (message.rfind(prefix, 0) == 0) return true;
  return false;
}

// Reads `blob` through a fresh data object; returns an empty text on success or
// on a format error, else a description of what went wrong.
template <typename Data>
std::string read_through(const bytes& blob) {
  Data data;
  data.SetSerializedData(blob.data(), blob.size());
  try {
    data.Value();
    const std::uint8_t* address = nullptr;
    std::size_t size = 0;
    data.GetSerializedData(address, size);
  } catch (const kvn::exceptions::error& e) {
    if (!is_format_error(e.what())) return std::string("unexpected error: ") + e.what();
  } catch (const std::runtime_error& e) {
    if (!is_format_error(e.what())) return std::string("unexpected runtime error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return {};
}

bytes mutate(const bytes& original, std::mt19937& random) {
  bytes blob = original;
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = blob.empty() ? 0 : random() % blob.size();
    switch (random() % 7) {
      case 0:  // flip a bit
        if (!blob.empty()) blob[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:  // an extreme byte
        if (!blob.empty()) blob[at] = (random() % 2) ? 0xFF : 0x00;
        break;
      case 2:  // a random 32-bit word, as a count or an index would be
        for (int b = 0; b < 4 && at + b < blob.size(); ++b) blob[at + b] = static_cast<std::uint8_t>(random());
        break;
      case 3:  // cut the tail
        blob.resize(at);
        break;
      case 4:  // insert bytes
        blob.insert(blob.begin() + static_cast<std::ptrdiff_t>(at), 1 + random() % 8, static_cast<std::uint8_t>(random()));
        break;
      case 5:  // drop bytes
        blob.erase(blob.begin() + static_cast<std::ptrdiff_t>(at),
                   blob.begin() + static_cast<std::ptrdiff_t>(std::min(blob.size(), at + 1 + random() % 8)));
        break;
      case 6:  // a small count, which passes the length check
        if (at + 4 <= blob.size()) {
          const std::uint32_t count = random() % (blob.size() + 1);
          for (int b = 0; b < 4; ++b) blob[at + b] = static_cast<std::uint8_t>(count >> (8 * b));
        }
        break;
    }
  }
  return blob;
}

fuzz_record sample_record(int variant) {
  fuzz_record r;
  r.name = "name" + std::to_string(variant);
  r.text = L"t\u00e9xt \U0001F600";
  r.list = {L"", L"a", L"\u4e2d\u6587"};
  r.numbers = {{"a", -1}, {"b", INT64_MAX}};
  r.json["k"] = variant;
  r.json["list"].append("x");
  switch (variant % 4) {
    case 0: r.value = kvn::settings_lite::Value(std::wstring(L"w")); break;
    case 1: r.value = kvn::settings_lite::Value(std::vector<std::wstring>{L"x", L"y"}); break;
    case 2: r.value = kvn::settings_lite::Value(bytes{1, 2, 3}); break;
    default: r.value = kvn::settings_lite::Value(std::uint64_t{7}); break;
  }
  r.pairs = {{1, {9, 8}}, {2, {}}};
  return r;
}

TEST(BinaryReaderFuzz, MutatedBlobsGiveValuesOrFormatErrorsOnly) {
  struct target {
    const char* name;
    bytes seed;
    std::function<std::string(const bytes&)> read;
  };
  const std::vector<target> targets = {
      {"record", SerializeToBlob(sample_record(0)), read_through<SerializableData<fuzz_record>>},
      {"record 2", SerializeToBlob(sample_record(2)), read_through<SerializableData<fuzz_record>>},
      {"settings tuple",
       SerializeToBlob(std::make_tuple(std::wstring(L"diziv://settings/s/k"), kvn::settings_lite::Value(std::int32_t{5}))),
       read_through<SerializableData<std::tuple<std::wstring, kvn::settings_lite::Value>>>},
      {"list tuple", SerializeToBlob(std::make_tuple(std::vector<std::wstring>{L"a", L"bb", L"ccc"})),
       read_through<SerializableData<std::tuple<std::vector<std::wstring>>>>},
      {"unknown data", SerializeToBlob(unknown_data{"type", {1, 2, 3, 4}}), read_through<SerializableData<unknown_data>>},
      {"json", bytes{'{', '"', 'a', '"', ':', '[', '1', ',', 'n', 'u', 'l', 'l', ']', '}', '\n'}, read_through<json_data_t>},
      {"wstring", bytes{0x41, 0, 0x3D, 0xD8, 0x00, 0xDE}, read_through<wstring_data_t>},
      {"uint64", bytes{1, 2, 3, 4, 5, 6, 7, 8}, read_through<IntegerData<std::uint64_t>>},
  };
  constexpr int iterations_per_target = 4000;
  std::mt19937 random(20261213);
  for (const auto& t : targets) {
    ASSERT_EQ(t.read(t.seed), "") << t.name << ": the seed itself does not read";
    for (int i = 0; i < iterations_per_target; ++i) {
      const bytes blob = mutate(t.seed, random);
      const std::string failure = t.read(blob);
      ASSERT_EQ(failure, "") << t.name << ", iteration " << i;
    }
  }
}

TEST(BinaryReaderFuzz, DeeplyNestedJsonIsAFormatError) {
  bytes text(100000, '[');
  EXPECT_EQ(read_through<json_data_t>(text), "");
  bytes counted{0xA0, 0x86, 0x01, 0x00};  // 100000
  counted.insert(counted.end(), text.begin(), text.end());
  EXPECT_EQ(read_through<SerializableData<std::tuple<Json::Value>>>(counted), "");
}

}  // namespace
}  // namespace kvn::serialization
