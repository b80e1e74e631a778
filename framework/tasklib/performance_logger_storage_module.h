// `kvn::tasklib::performance_logger_storage_module`: holds the optional task
// performance logger that another product module may install; every run of a
// task or thread reports to it. Interface version 3.
#pragma once

#include <memory>

#include "framework/core/module_exportable.h"
#include "framework/core/module_lifetime.h"

namespace kvn::tasklib {

class performance_logger_ifc;

class performance_logger_storage_module
    : public kvn::ModuleInterfaceBase,
      public std::enable_shared_from_this<performance_logger_storage_module> {
 public:
  static constexpr int interface_version = 3;

  // Replaces the current logger; a non-empty one must report interface version
  // 4, else kvn::WrongIfcVersion is thrown and the current one is kept.
  virtual void set_performance_logger(std::shared_ptr<performance_logger_ifc> logger) = 0;
  // The current logger, empty when none was set.
  virtual std::shared_ptr<performance_logger_ifc> get_performance_logger() = 0;
};

namespace performance_logger {
// The module, created on first use; throws kvn::lifetime::object_already_destroyed
// once it was destroyed at exit.
std::shared_ptr<performance_logger_storage_module> get_performance_logger_storage_module();
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
}  // namespace performance_logger

}  // namespace kvn::tasklib
