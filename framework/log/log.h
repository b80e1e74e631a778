// What a call site needs to log: the default logger, log lines, one-shot writers
// and formatted log statements. Every writer here is silent when there is no
// default logger (the log module is not available or already gone) and never
// throws into its caller.
//
//   constexpr auto where = kvn::log::make_location("kestrox", "85DA1B17", __LINE__);
//   kvn::log::WriteFormatted(kvn::log::level::info, where, "Processing package type ({})", type);
//   kvn::log::ErrorLine(where) << "Failed: " << code;
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "framework/core/safe_format.h"
#include "framework/log/ilogger.h"
#include "framework/log/log_levels.h"
#include "framework/log/log_line.h"
#include "framework/log/log_location.h"

namespace kvn::log {

// The process's default logger (from the log module, created on first use);
// empty when the module cannot be had or is gone. Never throws.
std::shared_ptr<ILogger> GetLogger() noexcept;

// A line on the default logger at level 7.
LogLine ErrorLine(const Location& location);

// One-shot writers on the default logger; the logger filters by level.
void Write(int level, const Location& location, const wchar_t* text) noexcept;
void Write(int level, const Location& location, const std::exception& exception, const char* text) noexcept;
// The exception alone at level 7.
void LogException(const Location& location, const std::exception& exception) noexcept;
// The text and the exception at level 7.
void log_exception(const Location& location, const std::exception& exception, const wchar_t* text) noexcept;
// The exception at level 8 for kvn::exceptions::fatal, else at level 7.
void ReportException(const Location& location, const std::exception& exception) noexcept;

// Writers on a given logger (null: nothing is written).
void LogText(const std::shared_ptr<ILogger>& logger, int level, const Location& location,
             const std::string& text) noexcept;
void LogExceptionText(const std::shared_ptr<ILogger>& logger, int level, const Location& location,
                      const std::exception& exception, const std::string& text) noexcept;

// Fills the "{}" placeholders of `format` (wide text as UTF-8). A format that does
// not fit its arguments gives "Failed to format message '<format>' due to:
// <error>" and requests a dump.
template <typename... Args>
std::string FormatMessage(std::string_view format, const Args&... args) {
  return kvn::strings::safe_vformat(format, args...);
}

// The usual log statement on `logger`: the message is formatted only when the
// logger takes the level.
template <typename... Args>
void WriteFormatted(const std::shared_ptr<ILogger>& logger, int level, const Location& location,
                    std::string_view format, const Args&... args) noexcept {
  try {
    if (logger != nullptr && logger->IsEnabled(level))
      LogText(logger, level, location, FormatMessage(format, args...));
  } catch (const std::exception&) {
  }
}

// The usual log statement on the default logger.
template <typename... Args>
void WriteFormatted(int level, const Location& location, std::string_view format, const Args&... args) noexcept {
  WriteFormatted(GetLogger(), level, location, format, args...);
}

// A wide format with one wide argument on the default logger, formatted only
// when the logger takes the level; built for levels 0 and 5.
template <int Level>
void LogFormatted(const Location& location, std::wstring_view format, const std::wstring& argument) noexcept;
extern template void LogFormatted<0>(const Location&, std::wstring_view, const std::wstring&) noexcept;
extern template void LogFormatted<5>(const Location&, std::wstring_view, const std::wstring&) noexcept;

}  // namespace kvn::log
