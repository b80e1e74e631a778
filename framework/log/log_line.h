// `kvn::log::LogLine`: one log statement being built on the caller's stack. The
// line is armed only when its logger exists and accepts the level; an unarmed line
// ignores everything streamed into it. Destruction hands the text to the logger
// (with the attached exception, if any) and never throws.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "framework/log/log_location.h"

namespace kvn::log {

class ILogger;

class LogLine {
 public:
  LogLine(std::shared_ptr<ILogger> logger, int level, const Location& location);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& operator<<(const char* text);
  LogLine& operator<<(const std::string& text);
  LogLine& operator<<(char character);
  LogLine& operator<<(std::int32_t value);
  LogLine& operator<<(std::uint32_t value);
  LogLine& operator<<(long value) { return append_signed(value); }
  LogLine& operator<<(unsigned long value) { return append_unsigned(value); }
  LogLine& operator<<(long long value) { return append_signed(value); }
  LogLine& operator<<(unsigned long long value) { return append_unsigned(value); }
  // Wide text is appended as UTF-8; a std::wstring that cannot be converted
  // appends nothing.
  LogLine& operator<<(const wchar_t* text);
  LogLine& operator<<(const std::wstring& text);
  LogLine& operator<<(std::wstring_view text);
  // Attaches the exception (not owned: it must outlive the line).
  LogLine& operator<<(const std::exception& exception);

  bool armed() const noexcept { return armed_; }

 private:
  LogLine& append_signed(std::int64_t value);
  LogLine& append_unsigned(std::uint64_t value);

  std::shared_ptr<ILogger> logger_;
  int level_;
  Location location_;
  const std::exception* exception_ = nullptr;
  std::string text_;
  bool armed_ = false;
};

}  // namespace kvn::log
