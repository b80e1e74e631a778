/*
 * Converts typed data to signed JSON envelopes and back, picking the converter pair by type name
 * from a shared map. Registration adds a pair to the map and returns a cookie whose release takes
 * it out again; the built-in pairs go in during construction and their cookies stay with the
 * module. A conversion looks up the oldest pair, holds that pair's own lock while its converter
 * runs and looks again if the pair was emptied in between. The accessors at the end create the
 * module and check its version before callers get it.
 */
#include "framework/serialization/json_conversion_module.h"

#include <cstring>

#include "framework/log/log.h"
#include "platform/base/win_types.h"

namespace kvn::serialization {

namespace impl {

namespace {
constexpr char source_id[] = "3C9F27D1";

// Call only with an object or null: jsoncpp's const operator[] gives null for a missing member,
// which fails the string test, but rejects other kinds of value.
bool has_signature(const Json::Value& envelope) {
  const Json::Value& signature = envelope["signature"];
  return signature.isString() && signature.asString() == envelope_signature;
}

// The envelope tests: an object, the marker when asked, a string "type" and a "data".
bool is_envelope(const Json::Value& envelope, bool check_signature) {
  if (!envelope.isObject()) return false;
  if (check_signature && !has_signature(envelope)) return false;
  // isMember is also true for a member that is present but null, so {"type": "x", "data": null}
  // passes when the marker is not asked for.
  return envelope.isMember("type") && envelope["type"].isString() && envelope.isMember("data");
}

template <typename T>
void register_builtin(kvn::tasklib::registrations& registrations, IJsonConversionModule& module) {
  reg_json_impl<T, 1>::reg(registrations, module, &MakeDataValue<T>, &DataValuePtr<T>);
}
}  // namespace

std::uint32_t JsonConvMap::Add(const std::string& type_name, to_json_function to_json, from_json_function from_json) {
  auto item = std::make_shared<conv_item>();
  item->lock = std::make_shared<kvn::threading::recursive_shared_mutex>();
  item->to_json = std::make_shared<to_json_function>(std::move(to_json));
  item->from_json = std::make_shared<from_json_function>(std::move(from_json));
  kvn::threading::recursive_write_guard guard(lock_);
  // Ids start at 1 and are taken under the write lock, so two pairs under one name can be told
  // apart on removal.
  item->id = ++last_id_;
  // Appending keeps the vector oldest first. With ids 1 and 2 under one name, Find gives 1 until
  // it is removed, then 2.
  items_[type_name].push_back(item);
  return item->id;
}

std::shared_ptr<JsonConvMap::conv_item> JsonConvMap::Find(const std::string& type_name) {
  kvn::threading::recursive_read_guard guard(lock_);
  auto found = items_.find(type_name);
  if (found == items_.end() || found->second.empty()) return nullptr;
  // The shared pointer keeps the item alive after the map lock is gone, but Remove may still empty
  // it. Callers must take the item's lock and test the function before using it.
  return found->second.front();
}

void JsonConvMap::Remove(const std::string& type_name, std::uint32_t id) {
  std::shared_ptr<conv_item> removed;
  {
    kvn::threading::recursive_write_guard guard(lock_);
    auto found = items_.find(type_name);
    if (found == items_.end()) return;
    auto& items = found->second;
    for (auto it = items.begin(); it != items.end(); ++it) {
      if ((*it)->id != id) continue;
      removed = *it;
      items.erase(it);
      break;
    }
  }
  if (!removed) return;
  // Taken only after the map lock is released. A running converter may start a nested conversion
  // that needs the map, so waiting for it with the map locked could deadlock.
  kvn::threading::recursive_write_guard item_guard(*removed->lock);
  removed->to_json.reset();
  removed->from_json.reset();
}

std::shared_ptr<kvn::tasklib::keep_registered> JsonConvMap::CreateRegCookie(const std::string& type_name,
                                                                            std::uint32_t id) {
  // The cookie doesn't keep the map alive; released after the map is gone, it does nothing.
  std::weak_ptr<JsonConvMap> map = shared_from_this();
  return kvn::tasklib::make_reg_cookie([map, type_name, id]() noexcept {
    try {
      if (auto owner = map.lock()) owner->Remove(type_name, id);
    } catch (const std::exception& e) {
      kvn::log::LogException(kvn::log::make_location("tasks", source_id, __LINE__), e);
    }
  });
}

JsonConversionModule::JsonConversionModule() : map_(std::make_shared<JsonConvMap>()) {
  register_builtin<std::vector<std::uint8_t>>(registrations_, *this);
  // Written by hand because the generic from-JSON function turns null into no data, while for this
  // type null is a valid value and must give a holder.
  registrations_.add(RegisterConverter(
      "json",
      [](const std::shared_ptr<const IDataHolder>& holder) -> Json::Value {
        const Json::Value* value = DataValuePtr<Json::Value>(holder);
        return value != nullptr ? *value : Json::Value();
      },
      [](const Json::Value& json) -> std::shared_ptr<IDataHolder> {
        std::shared_ptr<IDataHolder> holder;
        Json::Value* value = MakeDataValue<Json::Value>(holder);
        if (value == nullptr) return nullptr;
        *value = json;
        return holder;
      }));
  register_builtin<std::string>(registrations_, *this);
  register_builtin<std::wstring>(registrations_, *this);
  register_builtin<bool>(registrations_, *this);
  register_builtin<char>(registrations_, *this);
  register_builtin<std::int16_t>(registrations_, *this);
  register_builtin<int>(registrations_, *this);
  // LONG is a separate type from int even where both have the same width, so it needs its own
  // pair; the same goes for ULONG and unsigned int.
  register_builtin<LONG>(registrations_, *this);
  register_builtin<std::int64_t>(registrations_, *this);
  register_builtin<signed char>(registrations_, *this);
  register_builtin<unsigned char>(registrations_, *this);
  register_builtin<std::uint16_t>(registrations_, *this);
  register_builtin<unsigned int>(registrations_, *this);
  register_builtin<ULONG>(registrations_, *this);
  register_builtin<std::uint64_t>(registrations_, *this);
  register_builtin<float>(registrations_, *this);
  register_builtin<double>(registrations_, *this);
  register_builtin<long double>(registrations_, *this);
}

JsonConversionModule::~JsonConversionModule() { registrations_.clear(); }

std::shared_ptr<kvn::tasklib::keep_registered> JsonConversionModule::RegisterConverter(const std::string& type_name,
                                                                                       to_json_function to_json,
                                                                                       from_json_function from_json) {
  // The id ties the cookie to this one pair, so releasing it leaves other pairs under the same
  // name in place.
  const std::uint32_t id = map_->Add(type_name, std::move(to_json), std::move(from_json));
  return map_->CreateRegCookie(type_name, id);
}

Json::Value JsonConversionModule::ToJson(const std::shared_ptr<const IDataHolder>& holder) {
  if (!holder) return Json::Value();
  IData* data = holder->GetData();
  if (const auto* json = dynamic_cast<const json_data_t*>(data)) {
    const Json::Value& held = json->Value();
    // Data that already holds a marked envelope is returned as it is, not wrapped twice. The
    // marker is required here because ordinary JSON may happen to have "type" and "data" members;
    // without it the value goes on to normal conversion.
    if (is_envelope(held, true)) return held;
  }
  if (data == nullptr) return Json::Value();
  const std::string type_name = data->GetTypeName();
  for (;;) {
    auto item = map_->Find(type_name);
    if (!item) return Json::Value();
    kvn::threading::recursive_read_guard guard(*item->lock);
    // Empty means Remove got the lock first. It erases the item from the map before emptying it,
    // so the next Find can't return this item again: the loop moves on to the next pair or ends
    // with none.
    if (!item->to_json) continue;
    Json::Value converted = (*item->to_json)(holder);
    guard.unlock();
    // A null from the converter is still wrapped, giving an envelope with null "data", unlike the
    // bare null for a type with no converter.
    return MakeEnvelope(type_name, std::move(converted));
  }
}

std::shared_ptr<IDataHolder> JsonConversionModule::FromJson(const Json::Value& envelope, bool check_signature) {
  if (!is_envelope(envelope, check_signature)) return nullptr;
  const std::string type_name = envelope["type"].asString();
  const Json::Value& data = envelope["data"];
  for (;;) {
    auto item = map_->Find(type_name);
    if (!item) return nullptr;
    kvn::threading::recursive_read_guard guard(*item->lock);
    if (!item->from_json) continue;
    // The read lock is held until the converter returns or throws, so Remove can't destroy the
    // function while it runs.
    return (*item->from_json)(data);
  }
}

Json::Value JsonConversionModule::MakeEnvelope(const std::string& type_name, Json::Value data) {
  Json::Value envelope(Json::objectValue);
  envelope["signature"] = envelope_signature;
  envelope["type"] = type_name;
  envelope["data"] = std::move(data);
  return envelope;
}

bool JsonConversionModule::ReadEnvelope(const Json::Value& envelope, std::string& type_name, Json::Value& data,
                                        bool check_signature) {
  // Only the envelope's shape is tested; the type name isn't looked up, so a type with no
  // converter is split just as well.
  try {
    if (!is_envelope(envelope, check_signature)) return false;
    type_name = envelope["type"].asString();
    data = envelope["data"];
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace impl

namespace detail::json_conv {

namespace {
using JsonConversionModuleWrapper =
    kvn::mi::ModuleWrapper<impl::JsonConversionModule, IJsonConversionModule, &GetModuleLifetimeObject, 1, 201006>;
}  // namespace

std::shared_ptr<IJsonConversionModule> CreateJsonConversionModule() { return JsonConversionModuleWrapper::instance(); }

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }

void CheckModuleVersion(const IJsonConversionModule& module) {
  // GetInterfaceVersion reports this same constant, so raising it changes both the reported and
  // the expected version.
  kvn::CheckInterfaceVersion<IJsonConversionModule>(module, json_conversion_module_version);
}

}  // namespace detail::json_conv

std::shared_ptr<IJsonConversionModule> AcquireJsonConversionModule() {
  JsonConversionModuleInterface handle;
  return handle.GetRequiredModule("JSON Conversion Module already unloaded.",
                                  [](const IJsonConversionModule& m) { detail::json_conv::CheckModuleVersion(m); });
}

}  // namespace kvn::serialization
