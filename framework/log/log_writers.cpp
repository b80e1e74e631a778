/*
 * Sends single records to a logger, with the noexcept functions swallowing a std::exception raised
 * on the way. LogText and LogExceptionText use the logger they are given; the others ask GetLogger
 * on each call, so a replaced default logger takes effect at the next call. Without a logger
 * nothing is written. ErrorLine differs in returning a line for the caller to stream into.
 */
#include <fmt/xchar.h>

#include "framework/core/fatal.h"
#include "framework/log/log.h"

namespace kvn::log {

LogLine ErrorLine(const Location& location) { return LogLine(GetLogger(), level::error, location); }

void Write(int level, const Location& location, const wchar_t* text) noexcept {
  try {
    // A null pointer becomes an empty view first, because building a view from null is undefined.
    if (auto logger = GetLogger()) logger->LogW(level, location, text == nullptr ? std::wstring_view() : text);
  } catch (const std::exception&) {
  }
}

void Write(int level, const Location& location, const std::exception& exception, const char* text) noexcept {
  try {
    if (auto logger = GetLogger())
      logger->LogException(level, location, exception, text == nullptr ? std::string_view() : text);
  } catch (const std::exception&) {
  }
}

void LogException(const Location& location, const std::exception& exception) noexcept {
  try {
    if (auto logger = GetLogger()) logger->LogException(level::error, location, exception, {});
  } catch (const std::exception&) {
  }
}

void log_exception(const Location& location, const std::exception& exception, const wchar_t* text) noexcept {
  try {
    if (auto logger = GetLogger())
      logger->LogExceptionW(level::error, location, exception, text == nullptr ? std::wstring_view() : text);
  } catch (const std::exception&) {
  }
}

void ReportException(const Location& location, const std::exception& exception) noexcept {
  try {
    if (auto logger = GetLogger()) {
      // The dynamic type decides the level: a fatal, or a class derived from it, is logged at 8
      // and other exceptions at 7.
      const bool fatal = dynamic_cast<const kvn::exceptions::fatal*>(&exception) != nullptr;
      logger->LogException(fatal ? level::fatal : level::error, location, exception, {});
    }
  } catch (const std::exception&) {
  }
}

void LogText(const std::shared_ptr<ILogger>& logger, int level, const Location& location,
             const std::string& text) noexcept {
  try {
    if (logger != nullptr) logger->Log(level, location, text);
  } catch (const std::exception&) {
  }
}

void LogExceptionText(const std::shared_ptr<ILogger>& logger, int level, const Location& location,
                      const std::exception& exception, const std::string& text) noexcept {
  try {
    if (logger != nullptr) logger->LogException(level, location, exception, text);
  } catch (const std::exception&) {
  }
}

template <int Level>
void LogFormatted(const Location& location, std::wstring_view format, const std::wstring& argument) noexcept {
  try {
    auto logger = GetLogger();
    // Formatting is done only for an enabled level. The format is parsed at run time, so a
    // malformed one throws and the record is dropped.
    if (logger != nullptr && logger->IsEnabled(Level))
      logger->LogW(Level, location, fmt::format(fmt::runtime(format), argument));
  } catch (const std::exception&) {
  }
}

// The template body lives in this source file, so other sources can link only against the levels
// instantiated here, 0 and 5.
template void LogFormatted<0>(const Location&, std::wstring_view, const std::wstring&) noexcept;
template void LogFormatted<5>(const Location&, std::wstring_view, const std::wstring&) noexcept;

}  // namespace kvn::log
