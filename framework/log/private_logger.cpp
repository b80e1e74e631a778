/*
 * Each text is scrambled with the key taken at construction and then handed to the base Logger.
 * The wide overloads only convert and call the narrow ones. Every entry point tests the level
 * first, so a filtered message costs no conversion or scrambling, and a std::exception on the way
 * ends the call quietly instead of reaching the caller.
 */
#include "framework/log/private_logger.h"

#include "framework/core/text_conversion.h"
#include "framework/log/detail/log_scramble.h"
#include "framework/root/random.h"

namespace kvn::log {

PrivateLogger::PrivateLogger() : key_(detail::read_private_log_key()) {}

void PrivateLogger::Log(int level, const Location& location, std::string_view text) {
  if (!passes_level_filter(level)) return;
  try {
    Logger::Log(level, location, detail::scramble_message(text, key_, &kvn::root::generate_random));
  } catch (const std::exception&) {
  }
}

void PrivateLogger::LogW(int level, const Location& location, std::wstring_view text) {
  if (!passes_level_filter(level)) return;
  try {
    Log(level, location, kvn::to_narrow(text));
  } catch (const std::exception&) {
  }
}

void PrivateLogger::LogException(int level, const Location& location, const std::exception& exception,
                                 std::string_view text) {
  if (!passes_level_filter(level)) return;
  try {
    Logger::Log(level, location, detail::scramble_message(text, key_, &kvn::root::generate_random));
    // Goes through this class's Log, which scrambles the description; the text above is scrambled
    // already and would be scrambled twice there.
    Log(level, location, FormatException(exception));
  } catch (const std::exception&) {
  }
}

void PrivateLogger::LogExceptionW(int level, const Location& location, const std::exception& exception,
                                  std::wstring_view text) {
  if (!passes_level_filter(level)) return;
  try {
    LogException(level, location, exception, kvn::to_narrow(text));
  } catch (const std::exception&) {
  }
}

}  // namespace kvn::log
