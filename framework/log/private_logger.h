// `kvn::log::PrivateLogger`: a logger whose messages reach every sink only in
// scrambled form ("~" and Base64; framework/log/detail/log_scramble.h). The
// record's context prefix, time, level, tag, ids and line stay readable. Its key
// is the product setting of framework/log/detail/private_log_key.h, read once
// when the logger is made.
#pragma once

#include <memory>

#include "framework/log/detail/private_log_key.h"
#include "framework/log/logger.h"

namespace kvn::log {

class PrivateLogger : public Logger {
 public:
  static std::shared_ptr<PrivateLogger> Create() { return Logger::Create<PrivateLogger>(); }

  PrivateLogger();

  // An exception gives two records: the text, then the exception's description.
  void LogExceptionW(int level, const Location& location, const std::exception& exception,
                     std::wstring_view text) override;
  void LogException(int level, const Location& location, const std::exception& exception,
                    std::string_view text) override;
  void LogW(int level, const Location& location, std::wstring_view text) override;
  void Log(int level, const Location& location, std::string_view text) override;

 private:
  detail::private_log_key key_;
};

}  // namespace kvn::log
