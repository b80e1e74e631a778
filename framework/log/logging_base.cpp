#include "framework/log/logging_base.h"

#include <cstddef>

#include "framework/log/log.h"

namespace kvn::log {

const std::wstring& logging_base::empty_logger::GetLogFilePath() {
  // Never destroyed, as the empty logger itself: loggers are used until the process ends.
  static const std::wstring& empty = *new std::wstring;
  return empty;
}

std::shared_ptr<ILogger> logging_base::shared_empty_logger() noexcept {
  // Never destroyed: objects that log at exit may hold it.
  static empty_logger& instance = *new empty_logger;
  return std::shared_ptr<ILogger>(std::shared_ptr<ILogger>(), &instance);
}

logging_base::logging_base(const char* tag, std::shared_ptr<ILogger> logger) noexcept : tag_{} {
  for (std::size_t i = 0; tag != nullptr && i + 1 < sizeof tag_ && tag[i] != '\0'; ++i) tag_[i] = tag[i];
  logger_ = logger != nullptr ? std::move(logger) : GetLogger();
  if (logger_ == nullptr) logger_ = shared_empty_logger();
}

}  // namespace kvn::log
