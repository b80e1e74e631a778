/*
 * Holds the current performance logger in a module object and mirrors its presence in an atomic
 * flag. Setting and getting the logger go through the module's lock, while the flag answers
 * whether one exists without obtaining the module. The two are separate reads, so a caller that
 * saw the flag set can still get an empty pointer and must allow for it.
 */
#include <atomic>

#include "framework/core/critical_section.h"
#include "framework/core/module_interface.h"
#include "framework/tasklib/detail/performance_logger_provider.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/performance_logger_ifc.h"
#include "framework/tasklib/performance_logger_storage_module.h"

namespace kvn::tasklib::performance_logger {
namespace {

// Mirrors whether the storage module holds a logger; written under the module's
// lock together with the logger itself.
std::atomic<bool> logger_installed{false};

class performance_logger_storage_module_impl final : public performance_logger_storage_module {
 public:
  // Stops the logger that is installed at the end.
  ~performance_logger_storage_module_impl() override {
    write_log_destruction();
    std::shared_ptr<performance_logger_ifc> current;
    {
      kvn::threading::critical_section_lock guard(lock_);
      current = logger_;
    }
    // Called on a copy and outside the lock, so a slow stop does not hold up other users of the
    // lock. A logger replaced earlier is not stopped here; the setter merely let go of it.
    if (current) current->stop();
  }

  int GetInterfaceVersion() const noexcept override { return interface_version; }

  void set_performance_logger(std::shared_ptr<performance_logger_ifc> logger) override {
    // Checked before anything changes, so a rejected logger leaves the installed one in place. A
    // null logger passes and uninstalls the current one.
    if (logger && logger->GetInterfaceVersion() != performance_logger_ifc::interface_version)
      throw kvn::WrongIfcVersion("kvn::tasklib::performance_logger_ifc", performance_logger_ifc::interface_version,
                                 logger->GetInterfaceVersion(),
                                 kvn::mi::detail::type_name(typeid(*logger)).c_str(), nullptr);
    {
      kvn::threading::critical_section_lock guard(lock_);
      // The swap leaves the previous logger in the parameter, which outlives this block; a plain
      // assignment could run its destructor under the lock.
      logger_.swap(logger);
      // Written under the lock so that two concurrent setters can't leave the flag saying the
      // opposite of what the pointer holds.
      logger_installed.store(logger_ != nullptr, std::memory_order_release);
    }
    // The previous logger is released here, after the lock.
  }

  std::shared_ptr<performance_logger_ifc> get_performance_logger() override {
    kvn::threading::critical_section_lock guard(lock_);
    // The caller gets a share of its own, so a logger replaced meanwhile lives on until that
    // caller drops it.
    return logger_;
  }

 private:
  static void write_log_destruction() noexcept {
    kvn::tasklib::detail::write_log_tagged(
        kvn::tasklib::detail::log_tag_tasklib, 0, "A32FBADF", 39,
        "kvn::tasklib::performance_logger::performance_logger_storage_module_impl::"
        "~performance_logger_storage_module_impl");
  }

  kvn::threading::critical_section lock_;
  std::shared_ptr<performance_logger_ifc> logger_;
};

}  // namespace

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }

std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module() {
  return kvn::mi::ModuleWrapper<performance_logger_storage_module_impl, performance_logger_storage_module,
                                &GetModuleLifetimeObject, 0, 201004>::instance();
}

}  // namespace kvn::tasklib::performance_logger

namespace kvn::tasklib::detail {

bool performance_logger_installed() noexcept {
  // Pairs with the release store in set_performance_logger. The answer may be outdated as soon as
  // it is returned.
  return performance_logger::logger_installed.load(std::memory_order_acquire);
}

}  // namespace kvn::tasklib::detail
