// The version protocol of objects that cross module boundaries: every exported
// object derives from mi::IExportable, every module from mi::IModule, and each
// interface layer reports a version that consumers check before first use
// (CheckInterfaceVersion, WrongIfcVersion).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>

#include "framework/core/exceptions.h"
#include "platform/loader/module.h"

namespace kvn::mi {
namespace detail {
// Adds each 32-bit half of `delta` to the matching half of the live-object
// counter word, without carry between the halves (high: exported objects, low:
// modules).
void UpdateObjectCounters(std::uint64_t delta) noexcept;
// The current counter word.
std::uint64_t ObjectCounters() noexcept;
}  // namespace detail

// The handle of the module containing `address` (null: this program's own code),
// without changing its reference count; null when no module contains it.
HMODULE get_module_handle(const void* address) noexcept;

// `name` when it is not empty, otherwise "Module: " and this program's path.
std::string GetModuleDescription(const char* name);

// The narrow file name of `module`; empty when it cannot be read.
std::string module_file_name(HMODULE module);

class IExportable {
 public:
  IExportable() noexcept { detail::UpdateObjectCounters(0x100000000ull); }
  IExportable(const IExportable&) noexcept : IExportable() {}
  IExportable& operator=(const IExportable&) noexcept { return *this; }
  virtual ~IExportable() { detail::UpdateObjectCounters(0xFFFFFFFF00000000ull); }
  // May throw for objects that do not take part in the version protocol.
  virtual int GetExportableVersion() const { return 1; }
};

class IModule : public virtual IExportable {
 public:
  IModule() noexcept { detail::UpdateObjectCounters(1); }
  IModule(const IModule&) noexcept : IModule() {}
  ~IModule() override { detail::UpdateObjectCounters(0xFFFFFFFFull); }
  // A process-wide one-byte object, zero on first use: a marker all modules of
  // this program share.
  virtual std::uint8_t* GetModuleMarker() const noexcept;
};

// Base of a module implementation that is not versioned.
template <typename I>
class Module : public I {};

// Base of an exported object that is not versioned.
template <typename I>
class Exportable : public I {};

// Thrown when a module's library cannot supply its imports.
class load_dll_imports_failed : public kvn::exceptions::error {
 public:
  load_dll_imports_failed() : error(-1, "Could not load dll imports") {}
};

}  // namespace kvn::mi

namespace kvn::exceptions {
// A module's library could not be loaded on demand.
class delay_load_failed : public error {
 public:
  using error::error;
};
}  // namespace kvn::exceptions

namespace kvn {

template <typename Base>
class IVersionCheck : public virtual Base {
 public:
  virtual int GetVersionCheckVersion() const noexcept { return 1; }
  virtual const void* GetModuleAddress() const noexcept {
    return reinterpret_cast<const void*>(&mi::get_module_handle);
  }
};

// An exported interface of the protocol: versions 1 (check) and 2 (base).
class InterfaceBase : public IVersionCheck<mi::IExportable> {
 public:
  virtual int GetInterfaceBaseVersion() const noexcept { return 2; }
  virtual int GetInterfaceVersion() const noexcept = 0;
};

// A module interface of the protocol: versions 1 (check) and 3 (base).
class ModuleInterfaceBase : public IVersionCheck<mi::IModule> {
 public:
  virtual int GetModuleInterfaceBaseVersion() const noexcept { return 3; }
  virtual int GetInterfaceVersion() const noexcept = 0;
};

// A version mismatch between what a consumer was built for and what an object
// implements.
class WrongIfcVersion : public std::exception {
 public:
  WrongIfcVersion(const char* expected_type, int expected_version, int actual_version, const char* actual_type,
                  const void* actual_module_address);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

namespace mi::detail {
// The readable name of a run-time type.
std::string type_name(const std::type_info& type);

template <typename Object>
[[noreturn]] void throw_wrong_version(const char* expected_type, int expected, int actual, const Object& object) {
  throw WrongIfcVersion(expected_type, expected, actual, type_name(typeid(object)).c_str(),
                        object.GetModuleAddress());
}
}  // namespace mi::detail

// Checks the layers common to every exported object (check 1, base 2).
void CheckInterfaceVersion(const InterfaceBase& object);
// Checks the layers common to every module (check 1, base 3).
void CheckInterfaceVersion(const ModuleInterfaceBase& module);

// The common layers, then the object's own version against `Expected`; the
// failure names `I` as the expected interface.
template <typename I>
void CheckInterfaceVersion(const I& object, int expected) {
  CheckInterfaceVersion(static_cast<const std::conditional_t<std::is_base_of_v<ModuleInterfaceBase, I>,
                                                             ModuleInterfaceBase, InterfaceBase>&>(object));
  int actual = object.GetInterfaceVersion();
  if (actual != expected)
    mi::detail::throw_wrong_version(mi::detail::type_name(typeid(I)).c_str(), expected, actual, object);
}

}  // namespace kvn
