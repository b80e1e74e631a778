// The binary serialization module: the process-wide registry that maps a type
// name to a creator of empty data objects, so that a type name and a blob that
// arrive from another module or process become a typed object again. The
// built-in kinds are registered when the module is made; other components
// register their payload types and hold the registration through a cookie.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/core/module_interface.h"
#include "framework/serialization/data.h"
#include "framework/tasklib/keep_registered.h"
#include "platform/loader/module.h"

namespace kvn::serialization {

// Makes a new data object for a type name, or nothing.
using data_creator = std::function<std::shared_ptr<IData>(const std::string& type_name)>;

class IBinSerializationModule : public kvn::ModuleInterfaceBase {
 public:
  // The longevity of the module's lifetime singleton (201006).
  virtual std::uint32_t GetLongevity() const = 0;
  // Registers `creator` under `type_name`; releasing the cookie removes it again
  // once no holder made through it is alive. Of several registrations under one
  // name the earliest one still registered is used.
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterCreator(const std::string& type_name,
                                                                         data_creator creator) = 0;
  // A new object of the type in a holder that keeps its registration alive;
  // empty when nothing is registered under the name or the creator made nothing.
  virtual std::shared_ptr<IDataHolder> CreateData(const std::string& type_name) = 0;
  // A holder of `data` that pins the module containing the address `module`.
  virtual std::shared_ptr<IDataHolder> CreateData(std::shared_ptr<IData> data, HINSTANCE module) = 0;
};

inline constexpr int bin_serialization_module_version = 2;
inline constexpr std::uint32_t bin_serialization_module_longevity = 201006;

namespace detail {
struct LibraryDescriptor {
  static constexpr const char* library_name() noexcept { return "serialization.dll"; }
  static void load_library() {}
};

namespace bin_ser {
// The module held by its wrapper singleton (longevity 201006), created on first use.
std::shared_ptr<IBinSerializationModule> CreateBinSerializationModule();
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
// The version checks of the first acquisition: the module prefix, then the
// interface version 2; throws kvn::WrongIfcVersion.
void CheckModuleVersion(const IBinSerializationModule& module);
}  // namespace bin_ser
}  // namespace detail

using BinSerializationModuleInterface =
    kvn::mi::ModuleInterface<IBinSerializationModule, &detail::bin_ser::CreateBinSerializationModule,
                             &detail::bin_ser::GetModuleLifetimeObject, detail::LibraryDescriptor>;

// The module; throws kvn::exceptions::error "Binary Serialization Module already
// unloaded." when it is gone, and the version errors on the first acquisition.
std::shared_ptr<IBinSerializationModule> AcquireBinSerializationModule();

// The process-wide registrations (a lifetime singleton of the module's longevity
// plus one, 201007) into which registrations made for the whole process go.
kvn::tasklib::registrations& ModuleTypeRegistrations();

namespace impl {
// How long releasing a registration waits for the holders made through it
// before it gives up and logs what is still held (milliseconds). At process exit
// it does not wait at all.
void SetCreatorReleaseWaitLimit(std::uint32_t milliseconds) noexcept;
std::uint32_t CreatorReleaseWaitLimit() noexcept;
}  // namespace impl

}  // namespace kvn::serialization
