// The JSON conversion module: typed data to a self-describing JSON object, the
// envelope {"signature": marker, "type": type name, "data": JSON form}, and back.
// The conversion is chosen by the data's type name; each type that crosses a
// JSON boundary registers a pair of converters, the built-in kinds by the module
// itself.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/module_interface.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/serialization/bin_serialization_module.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_form.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::serialization {

inline constexpr char envelope_signature[] = "9A72A4B6-3419-4C56-81AD-866403B280F6";

using to_json_function = std::function<Json::Value(const std::shared_ptr<const IDataHolder>& holder)>;
using from_json_function = std::function<std::shared_ptr<IDataHolder>(const Json::Value& data)>;

class IJsonConversionModule : public kvn::ModuleInterfaceBase {
 public:
  // Releasing the cookie removes the pair again.
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterConverter(const std::string& type_name,
                                                                           to_json_function to_json,
                                                                           from_json_function from_json) = 0;
  // The envelope, or a JSON null when the holder is empty or its type has no
  // converter. Errors of the converter propagate.
  virtual Json::Value ToJson(const std::shared_ptr<const IDataHolder>& holder) = 0;
  // New data from an envelope, or empty when it is not one (signature tested when
  // asked), names no converter, or carries a null "data". Errors of the converter
  // propagate.
  virtual std::shared_ptr<IDataHolder> FromJson(const Json::Value& envelope, bool check_signature) = 0;
  virtual Json::Value MakeEnvelope(const std::string& type_name, Json::Value data) = 0;
  // Splits an envelope without converting it; false (out arguments untouched)
  // when it is not one. Never throws.
  virtual bool ReadEnvelope(const Json::Value& envelope, std::string& type_name, Json::Value& data,
                            bool check_signature) = 0;
};

inline constexpr int json_conversion_module_version = 3;

namespace detail::json_conv {
std::shared_ptr<IJsonConversionModule> CreateJsonConversionModule();
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
// The module prefix, then the interface version 3; throws kvn::WrongIfcVersion.
void CheckModuleVersion(const IJsonConversionModule& module);
}  // namespace detail::json_conv

using JsonConversionModuleInterface =
    kvn::mi::ModuleInterface<IJsonConversionModule, &detail::json_conv::CreateJsonConversionModule,
                             &detail::json_conv::GetModuleLifetimeObject, detail::LibraryDescriptor>;

// The module; throws kvn::exceptions::error "JSON Conversion Module already
// unloaded." when it is gone, and the version errors on the first acquisition.
std::shared_ptr<IJsonConversionModule> AcquireJsonConversionModule();

namespace impl {

class JsonConvMap : public std::enable_shared_from_this<JsonConvMap> {
 public:
  struct conv_item {
    std::uint32_t id = 0;
    std::shared_ptr<kvn::threading::recursive_shared_mutex> lock;
    std::shared_ptr<to_json_function> to_json;
    std::shared_ptr<from_json_function> from_json;
  };

  std::uint32_t Add(const std::string& type_name, to_json_function to_json, from_json_function from_json);
  // The oldest registration still present under the name, or null.
  std::shared_ptr<conv_item> Find(const std::string& type_name);
  // Removes the item and, once conversions running with it have ended, empties
  // its functions.
  void Remove(const std::string& type_name, std::uint32_t id);
  // Throws std::bad_weak_ptr when the map is not owned by a shared pointer.
  std::shared_ptr<kvn::tasklib::keep_registered> CreateRegCookie(const std::string& type_name, std::uint32_t id);

 private:
  kvn::threading::recursive_shared_mutex lock_;
  std::uint32_t last_id_ = 0;
  std::map<std::string, std::vector<std::shared_ptr<conv_item>>> items_;
};

class JsonConversionModule : public IJsonConversionModule, public std::enable_shared_from_this<JsonConversionModule> {
 public:
  JsonConversionModule();
  ~JsonConversionModule() override;

  int GetInterfaceVersion() const noexcept override { return json_conversion_module_version; }
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterConverter(const std::string& type_name,
                                                                   to_json_function to_json,
                                                                   from_json_function from_json) override;
  Json::Value ToJson(const std::shared_ptr<const IDataHolder>& holder) override;
  std::shared_ptr<IDataHolder> FromJson(const Json::Value& envelope, bool check_signature) override;
  Json::Value MakeEnvelope(const std::string& type_name, Json::Value data) override;
  bool ReadEnvelope(const Json::Value& envelope, std::string& type_name, Json::Value& data,
                    bool check_signature) override;

 private:
  std::shared_ptr<JsonConvMap> map_;
  kvn::tasklib::registrations registrations_;
};

// The value accessor and value maker of T, as MakeDataValue and DataValuePtr give them.
template <typename T>
using value_accessor = const T* (*)(const std::shared_ptr<const IDataHolder>&);
template <typename T>
using value_maker = T* (*)(std::shared_ptr<IDataHolder>&);

// The to-JSON function of T: the held value's JSON form; null when the holder
// holds another class under the same name.
template <typename T>
to_json_function DataToJsonLambda(value_accessor<T> accessor) {
  return [accessor](const std::shared_ptr<const IDataHolder>& holder) -> Json::Value {
    const T* value = accessor(holder);
    if (value == nullptr) return Json::Value();
    return kvn::serialization::ToJson(*value);
  };
}

// The from-JSON function of T: null gives no data; otherwise new data of T's
// type name filled from the JSON (errors propagate); empty when the binary module
// makes nothing of T's class.
template <typename T>
from_json_function DataFromJsonLambda(value_maker<T> maker) {
  return [maker](const Json::Value& json) -> std::shared_ptr<IDataHolder> {
    if (json.isNull()) return nullptr;
    std::shared_ptr<IDataHolder> holder;
    T* value = maker(holder);
    if (value == nullptr) return nullptr;
    kvn::serialization::FromJson(json, *value);
    return holder;
  };
}

template <typename T, int N>
struct reg_json_impl {
  static void reg(kvn::tasklib::registrations& registrations, IJsonConversionModule& module, value_maker<T> maker,
                  value_accessor<T> accessor) {
    if constexpr (N == 1)
      registrations.add(
          module.RegisterConverter(GetTypeName<T>(), DataToJsonLambda<T>(accessor), DataFromJsonLambda<T>(maker)));
  }
};

}  // namespace impl

// Reads a T out of a holder that carries JSON: an envelope whose "type" equals
// `type_name` (its "data" is read), or any other JSON value (read whole). False
// for an empty holder, data that is not JSON, an envelope of another type and any
// reading error; errors reading the held JSON itself propagate.
template <typename T>
bool ValueFromJsonData(const std::shared_ptr<const IDataHolder>& holder, const std::string& type_name, T& value) {
  if (!holder) return false;
  const auto* json_data = dynamic_cast<const json_data_t*>(holder->GetData());
  if (json_data == nullptr) return false;
  const Json::Value& held = json_data->Value();
  std::string envelope_type;
  Json::Value envelope_data;
  const Json::Value* source = &held;
  if (AcquireJsonConversionModule()->ReadEnvelope(held, envelope_type, envelope_data, false)) {
    if (envelope_type != type_name) return false;
    source = &envelope_data;
  }
  try {
    kvn::serialization::FromJson(*source, value);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace kvn::serialization
