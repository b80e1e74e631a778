// The payloads of the "app.settings." requests: plain records registered with the
// binary serialization module under their type names; their binary form (fields
// in order, little-endian, a wide string as a uint32 count of UTF-16 units and
// the units, a vector as a uint32 count and the elements) crosses processes.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "framework/serialization/record.h"

namespace kvn::settings {

struct GetPropertyOrDefaultInput {
  std::wstring path;
};
// It has the same single field as GetPropertyOrDefaultInput but stays a separate type, because the
// serialization traits are specialized for each type and carry its name.
struct EnumeratePropertiesInput {
  std::wstring path;
};
struct GetPropertyOrDefaultInt32Output {
  // The initializers give a default-constructed record definite contents; without them a record
  // filled only in part would carry indeterminate numbers.
  std::int32_t value = 0;
  std::int32_t code = 0;
};
struct GetPropertyOrDefaultInt64Output {
  std::int64_t value = 0;
  std::int32_t code = 0;
};
struct GetPropertyOrDefaultStringOutput {
  std::wstring value;
  std::int32_t code = 0;
};
struct GetPropertyOrDefaultStringVectorOutput {
  std::vector<std::wstring> value;
  std::int32_t code = 0;
};
struct GetPropertyOrDefaultBlobOutput {
  std::vector<std::uint8_t> value;
  std::int32_t code = 0;
};
// The fields match GetPropertyOrDefaultStringVectorOutput, yet the two records are registered
// under different type names and so aren't interchangeable.
struct EnumeratePropertiesOutput {
  std::vector<std::wstring> value;
  std::int32_t code = 0;
};

// The request paths.
inline constexpr const char* kEnumeratePropertiesRequest = "app.settings.EnumerateProperties";
inline constexpr const char* kGetPropertyOrDefaultBlobRequest = "app.settings.GetPropertyOrDefaultBlob";
inline constexpr const char* kGetPropertyOrDefaultInt32Request = "app.settings.GetPropertyOrDefaultInt32";
inline constexpr const char* kGetPropertyOrDefaultInt64Request = "app.settings.GetPropertyOrDefaultInt64";
inline constexpr const char* kGetPropertyOrDefaultStringRequest = "app.settings.GetPropertyOrDefaultString";
inline constexpr const char* kGetPropertyOrDefaultStringVectorRequest = "app.settings.GetPropertyOrDefaultStringVector";

}  // namespace kvn::settings

// Both macros specialize a template of kvn::serialization, so they have to be used at global
// scope, after the settings namespace is closed. The registered name is built from the argument:
// GetPropertyOrDefaultInput becomes "struct kvn::settings::GetPropertyOrDefaultInput". Renaming a
// struct or one of its fields therefore changes the registered names too.
#define KVN_SETTINGS_RECORD1(T, F1)                                                        \
  template <>                                                                              \
  struct kvn::serialization::record_traits<kvn::settings::T> {                             \
    static constexpr const char* type_name = "struct kvn::settings::" #T;                  \
    static constexpr auto fields = std::make_tuple(field(#F1, &kvn::settings::T::F1));     \
  };
// The tuple's order is the field order of the binary form, so F1 and F2 must not be swapped on one
// side alone. With value 5 and code 3567, the Int32 output is the bytes 05 00 00 00 EF 0D 00 00.
#define KVN_SETTINGS_RECORD2(T, F1, F2)                                                    \
  template <>                                                                              \
  struct kvn::serialization::record_traits<kvn::settings::T> {                             \
    static constexpr const char* type_name = "struct kvn::settings::" #T;                  \
    static constexpr auto fields =                                                         \
        std::make_tuple(field(#F1, &kvn::settings::T::F1), field(#F2, &kvn::settings::T::F2)); \
  };

// A new payload needs its own line here, and a field left out of the list isn't part of the tuple.
// The macros are undefined afterwards so that they don't leak into including files.
KVN_SETTINGS_RECORD1(GetPropertyOrDefaultInput, path)
KVN_SETTINGS_RECORD1(EnumeratePropertiesInput, path)
KVN_SETTINGS_RECORD2(GetPropertyOrDefaultInt32Output, value, code)
KVN_SETTINGS_RECORD2(GetPropertyOrDefaultInt64Output, value, code)
KVN_SETTINGS_RECORD2(GetPropertyOrDefaultStringOutput, value, code)
KVN_SETTINGS_RECORD2(GetPropertyOrDefaultStringVectorOutput, value, code)
KVN_SETTINGS_RECORD2(GetPropertyOrDefaultBlobOutput, value, code)
KVN_SETTINGS_RECORD2(EnumeratePropertiesOutput, value, code)

#undef KVN_SETTINGS_RECORD1
#undef KVN_SETTINGS_RECORD2
