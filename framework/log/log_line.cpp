/*
 * Builds the text of one log statement and delivers it when the statement ends. The constructor
 * decides once whether the line is armed, the stream operators add to it only while it is, and the
 * destructor passes the result to LogException or Log. Integers go through append_signed or
 * append_unsigned, and wide text through to_narrow.
 */
#include "framework/log/log_line.h"

#include <charconv>

#include "framework/log/ilogger.h"
#include "framework/core/text_conversion.h"

namespace kvn::log {

LogLine::LogLine(std::shared_ptr<ILogger> logger, int level, const Location& location)
    : logger_(std::move(logger)), level_(level), location_(location) {
  try {
    armed_ = logger_ != nullptr && logger_->IsEnabled(level);
  } catch (const std::exception&) {
    // A logger that throws while it is asked counts as one that refuses the level, so the caller's
    // statement still runs.
    armed_ = false;
  }
}

LogLine::~LogLine() {
  if (logger_ != nullptr && armed_) {
    try {
      if (exception_ != nullptr) {
        logger_->LogException(level_, location_, *exception_, text_);
      } else {
        logger_->Log(level_, location_, text_);
      }
    } catch (const std::exception&) {
      // A log statement never fails its caller.
    }
  }
}

LogLine& LogLine::operator<<(const char* text) {
  if (armed_ && text != nullptr) text_ += text;
  return *this;
}

LogLine& LogLine::operator<<(const std::string& text) {
  if (armed_) text_ += text;
  return *this;
}

LogLine& LogLine::operator<<(char character) {
  if (armed_) text_ += character;
  return *this;
}

LogLine& LogLine::operator<<(std::int32_t value) { return append_signed(value); }
LogLine& LogLine::operator<<(std::uint32_t value) { return append_unsigned(value); }

LogLine& LogLine::append_signed(std::int64_t value) {
  if (armed_) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
  }
  return *this;
}

LogLine& LogLine::append_unsigned(std::uint64_t value) {
  if (armed_) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
  }
  return *this;
}

LogLine& LogLine::operator<<(const wchar_t* text) {
  if (armed_ && text != nullptr) text_ += kvn::to_narrow(text);
  return *this;
}

LogLine& LogLine::operator<<(const std::wstring& text) {
  if (armed_) {
    try {
      text_ += kvn::to_narrow(text);
    } catch (const std::exception&) {
      // Text that cannot be converted is left out.
    }
  }
  return *this;
}

LogLine& LogLine::operator<<(std::wstring_view text) {
  if (armed_) text_ += kvn::to_narrow(text);
  return *this;
}

LogLine& LogLine::operator<<(const std::exception& exception) {
  // Keeps the address only; when two exceptions are streamed, the later one replaces the earlier.
  if (armed_) exception_ = &exception;
  return *this;
}

}  // namespace kvn::log
