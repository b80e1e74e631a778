// The log module: owns the process's default logger, makes further loggers on
// request and lets the default logger be replaced. It is created on first use
// (GetLogger, a logging_base without a logger, or a module holding its interface)
// and destroyed at exit at longevity 201001, after the modules that log into it,
// writing two closing lines first.
#pragma once

#include <cstdio>
#include <memory>

#include "framework/core/module_interface.h"
#include "framework/log/ilogger.h"

namespace kvn::log {

namespace detail {

class ILogModule : public mi::IModule {
 public:
  // A new logger with defaults, independent of the default logger.
  virtual std::shared_ptr<ILogger> CreateLogger() = 0;
  virtual std::shared_ptr<ILogger> GetLogger() = 0;
  // Replaces the default logger. Must not run while other threads use the module.
  virtual void SetLogger(std::shared_ptr<ILogger> logger) = 0;
  virtual std::shared_ptr<ILogger> CreatePrivateLogger() = 0;
};

class LogModule : public mi::Module<ILogModule> {
 public:
  LogModule();
  // Writes "LogModule is going to be destroyed." and a rule of '=' at level 2,
  // then lets the default logger go.
  ~LogModule() override;

  std::shared_ptr<ILogger> CreateLogger() override;
  std::shared_ptr<ILogger> GetLogger() override;
  void SetLogger(std::shared_ptr<ILogger> logger) override;
  std::shared_ptr<ILogger> CreatePrivateLogger() override;

 private:
  std::shared_ptr<ILogger> logger_;
};

// The module, created on first use.
std::shared_ptr<ILogModule> AcquireLogModule();
// The registry the module registers with.
std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject();

using LogModuleInterface =
    mi::ModuleInterface<ILogModule, &AcquireLogModule, &GetModuleLifetimeObject, mi::EmptyLibraryDescriptor>;

}  // namespace detail

// Sends the default logger's lines of `level` and above to `stream` (null: off).
// Throws kvn::exceptions::error with code 87 for a level outside 0..9.
void SetConsoleOutput(std::FILE* stream, int level);

}  // namespace kvn::log
