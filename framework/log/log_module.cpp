#include "framework/log/log_module.h"

#include <string>

#include "framework/log/log.h"
#include "framework/log/logger.h"
#include "framework/log/private_logger.h"

namespace kvn::log {
namespace detail {

namespace {
constexpr std::uint32_t log_module_longevity = 201001;
using LogModuleWrapper = mi::ModuleWrapper<LogModule, ILogModule, &GetModuleLifetimeObject, 0, log_module_longevity>;
}  // namespace

LogModule::LogModule() : logger_(Logger::Create()) {}

LogModule::~LogModule() {
  if (logger_ != nullptr) {
    try {
      logger_->CreateLine(level::info, make_location("log_module", "85DA1B17", 31))
          << "LogModule is going to be destroyed.";
      logger_->CreateLine(level::info, make_location("log_module", "85DA1B17", 32)) << std::string(117, '=');
    } catch (const std::exception&) {
      // A replaced default logger may not hand out lines.
    }
  }
  logger_.reset();
}

std::shared_ptr<ILogger> LogModule::CreateLogger() { return Logger::Create(); }
std::shared_ptr<ILogger> LogModule::GetLogger() { return logger_; }
void LogModule::SetLogger(std::shared_ptr<ILogger> logger) { logger_ = std::move(logger); }
std::shared_ptr<ILogger> LogModule::CreatePrivateLogger() { return PrivateLogger::Create(); }

std::shared_ptr<ILogModule> AcquireLogModule() { return LogModuleWrapper::instance(); }

std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject() { return mi::GetModuleLifetimeLib(); }

}  // namespace detail

std::shared_ptr<ILogger> GetLogger() noexcept {
  try {
    // The process-wide interface handle; it holds no state and is never destroyed,
    // so that log calls made late in the exit sequence still reach it.
    static auto& handle = *new kvn::LoadImmediately<detail::LogModuleInterface>();
    auto module = handle.GetWeakModule().lock();
    return module != nullptr ? module->GetLogger() : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void SetConsoleOutput(std::FILE* stream, int level) {
  if (auto logger = GetLogger()) logger->SetStreamOutput(stream, level);
}

}  // namespace kvn::log
