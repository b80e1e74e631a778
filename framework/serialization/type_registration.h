// Registering a payload type: its creator with the binary module and, when it
// has a JSON form, its converters with the JSON conversion module.
#pragma once

#include <memory>
#include <mutex>

#include "framework/serialization/bin_serialization_module.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/json_conversion_module.h"

namespace kvn::serialization {

// Registers `Data`'s creator under its value type's name; the caller keeps the
// cookie for as long as the kind is needed.
template <typename Data>
std::shared_ptr<kvn::tasklib::keep_registered> RegisterCustomData() {
  using T = typename Data::value_type;
  return AcquireBinSerializationModule()->RegisterCreator(
      GetTypeName<T>(), [](const std::string&) -> std::shared_ptr<IData> { return std::make_shared<Data>(); });
}

// Registers T with the binary module and, for N = 1, with the JSON conversion
// module; the cookies go to `registrations`.
template <typename T, typename Data, int N>
struct serialization_traits_impl {
  static void register_type(kvn::tasklib::registrations& registrations, const void* /*module*/) {
    registrations.add(RegisterCustomData<Data>());
    auto json_module = AcquireJsonConversionModule();
    impl::reg_json_impl<T, N>::reg(registrations, *json_module, &MakeDataValue<T>, &DataValuePtr<T>);
  }
};

namespace detail {
// Runs `action` once per process for the key type `Key`; other threads that
// arrive meanwhile wait for it. An action that throws leaves it to a later call.
template <typename Key, typename Action>
void register_once(Action&& action) {
  static std::once_flag once;
  std::call_once(once, std::forward<Action>(action));
}
}  // namespace detail

// Registers T (with its JSON converters for N = 1) into ModuleTypeRegistrations,
// once per process however many threads ask at the same moment.
template <typename T, int N>
void RegisterTypeForProcess() {
  detail::register_once<T>([] {
    serialization_traits_impl<T, data_class_t<T>, N>::register_type(ModuleTypeRegistrations(), nullptr);
  });
}

}  // namespace kvn::serialization
