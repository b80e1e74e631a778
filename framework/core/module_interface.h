// Module interfaces: a consumer reaches a module through a ModuleInterface handle.
// All handles of one interface share a process-wide instance record (a lifetime
// singleton) holding a weak reference to the module, which its ModuleWrapper
// singleton owns until the at-exit list destroys it. The at-exit list empties the
// record rather than freeing it, so a thread still inside a handle's call while the
// process exits reads the module or nothing.
#pragma once

#include <atomic>
#include <exception>
#include <memory>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/module_exportable.h"
#include "framework/core/module_lifetime.h"
#include "framework/core/singleton.h"

namespace kvn::mi {

namespace detail {
// Test hook: called by GetWeakModule after it has taken the interface's instance
// record and before it reads the record (null: nothing).
inline std::atomic<void (*)()> weak_module_test_hook{nullptr};
}  // namespace detail

// A module linked into the program: no library to prepare.
struct EmptyLibraryDescriptor {
  static constexpr const char* library_name() noexcept { return nullptr; }
  static void load_library() {}
};

class IModuleInterface {
 public:
  virtual ~IModuleInterface() = default;
  virtual bool Load() = 0;
  virtual bool IsLoaded() = 0;
  virtual bool Unload() = 0;
};

// Owns a module implementation and registers it with the lifetime registry;
// held by a lifetime singleton whose longevity places the module in the exit
// order.
template <typename Impl, typename I, std::shared_ptr<IModuleLifetime> (*Lifetime)(), int Flag, std::uint32_t Longevity>
class ModuleWrapper {
 public:
  ModuleWrapper() {
    auto registry = GetModuleLifetimeLib();
    module_ = std::make_shared<Impl>();
    registry->RegisterModule(static_cast<IExportable*>(module_.get()));
  }
  ~ModuleWrapper() {
    registry_.reset();
    cookie_.reset();
    module_.reset();
  }
  std::shared_ptr<I> module() const { return module_; }

  // The wrapper singleton's module, created on first use.
  static std::shared_ptr<I> instance() {
    static kvn::lifetime::basic_singleton<ModuleWrapper, kvn::lifetime::const_longevity_traits<Longevity>> wrapper;
    return wrapper.get().module();
  }

 private:
  std::shared_ptr<Impl> module_;
  destruction_callback_cookie cookie_;
  std::shared_ptr<IModuleLifetime> registry_;
};

template <typename I, std::shared_ptr<I> (*Acquire)(), std::shared_ptr<IModuleLifetime> (*Lifetime)(),
          typename Descriptor>
class ModuleInterface : public IModuleInterface {
 public:
  struct instance_wrapper {
    instance_wrapper() : library_name(Descriptor::library_name()) {
      try {
        try {
          Descriptor::load_library();
        } catch (const std::exception&) {
          throw;
        } catch (...) {
          throw load_dll_imports_failed();
        }
      } catch (const std::exception&) {
        acquisition_failure = std::current_exception();
        return;
      }
      auto registry = Lifetime();
      auto acquired = registry->AcquireModule([] { return std::static_pointer_cast<IModule>(Acquire()); });
      module.store(std::dynamic_pointer_cast<I>(acquired));
    }
    // Read and replaced whole: a thread may read it while the exit run empties it.
    std::atomic<std::weak_ptr<I>> module;
    const char* library_name;
    bool library_loaded = false;
    std::exception_ptr acquisition_failure;
  };

  bool Load() override {
    try {
      return GetWeakModule().lock() != nullptr;
    } catch (const kvn::exceptions::delay_load_failed&) {
      return false;
    }
  }

  bool IsLoaded() override {
    auto& record = singleton();
    if (!record.is_alive()) return false;
    return !record.get().module.load().expired();
  }

  bool Unload() override {
    auto& record = singleton().get();
    if (!record.library_loaded) return false;
    auto module = record.module.load().lock();
    if (Lifetime()->IsModuleInUse(static_cast<IExportable*>(module.get()), module.get()))
      throw kvn::exceptions::fatal("Attempt to unload a module which is still used by another");
    return false;
  }

  I* Get() { return GetWeakModule().lock().get(); }

  std::weak_ptr<I> GetWeakModule() {
    auto& record = singleton().get();
    if (auto hook = detail::weak_module_test_hook.load(std::memory_order_acquire)) hook();
    std::weak_ptr<I> module = record.module.load();
    if (module.expired() && record.acquisition_failure) std::rethrow_exception(record.acquisition_failure);
    return module;
  }

  // The module, or empty when it is gone. The first call in the process that
  // finds the module runs `check` on it (the version checks its consumers were
  // built against); a failing check throws and runs again on the next call.
  template <typename Check>
  std::shared_ptr<I> GetCheckedModule(Check&& check) {
    auto module = GetWeakModule().lock();
    if (module && !versions_checked().load(std::memory_order_acquire)) {
      check(*module);
      versions_checked().store(true, std::memory_order_release);
    }
    return module;
  }

  // The same for consumers that cannot do without the module: a module that is
  // gone throws kvn::exceptions::error with `unloaded_message`.
  template <typename Check>
  std::shared_ptr<I> GetRequiredModule(const char* unloaded_message, Check&& check) {
    auto module = GetCheckedModule(std::forward<Check>(check));
    if (!module) throw kvn::exceptions::error(unloaded_message);
    return module;
  }

 private:
  static std::atomic<bool>& versions_checked() {
    static std::atomic<bool> checked{false};
    return checked;
  }

  // The record is made once and never freed: its end in the at-exit list (or an
  // undone creation) empties its module, and later calls find the slot destroyed.
  // The emptied record stays reachable from `released_record_`.
  struct record_traits {
    static instance_wrapper* create_object() { return new instance_wrapper(); }
    static void destroy_object(instance_wrapper* record) noexcept {
      record->module.store(std::weak_ptr<I>());
      released_record_.store(record);
    }
  };
  static inline std::atomic<instance_wrapper*> released_record_{nullptr};

  using record_singleton =
      kvn::lifetime::basic_singleton<instance_wrapper, kvn::lifetime::const_longevity_traits<200999>, record_traits>;

  static record_singleton& singleton() {
    static record_singleton record;
    return record;
  }
};

}  // namespace kvn::mi

namespace kvn {
// A handle for a module the program loaded earlier: only Get is used.
template <typename Handle>
class RequireAlreadyLoaded : public Handle {};

// A handle that loads its module when constructed.
template <typename Handle>
class LoadImmediately : public Handle {
 public:
  LoadImmediately() { this->Load(); }
};
}  // namespace kvn
