// `kvn::log::ILogger`: what receives log records. Implementations: the logger
// with its sinks (framework/log/logger.h), the scrambling private logger and the
// do-nothing logger of framework/log/logging_base.h. The four logging operations
// never throw a std::exception into their callers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log/log_line.h"
#include "framework/log/log_location.h"
#include "framework/core/module_exportable.h"

namespace kvn::log {

class ILogger : public virtual mi::IExportable {
 public:
  // One record of `text` followed by the exception's description.
  virtual void LogExceptionW(int level, const Location& location, const std::exception& exception,
                             std::wstring_view text) = 0;
  virtual void LogException(int level, const Location& location, const std::exception& exception,
                            std::string_view text) = 0;
  virtual void LogW(int level, const Location& location, std::wstring_view text) = 0;
  virtual void Log(int level, const Location& location, std::string_view text) = 0;
  // A line bound to this logger.
  virtual LogLine CreateLine(int level, const Location& location) = 0;
  // "Exception: <what>", the code of framework exceptions and every nested
  // exception, one after the other.
  virtual std::string FormatException(const std::exception& exception) = 0;
  // Thresholds (0 to 9; anything else throws kvn::exceptions::error with code 87).
  virtual void SetRecordListOutput(int level, std::uint64_t max_records) = 0;
  virtual void SetDebugOutputLevel(int level) = 0;
  virtual int GetFileLevel() = 0;
  virtual void SetFileLevel(int level) = 0;
  virtual void SetFlushLevel(int level) = 0;
  // Attaches a log file; failures go to the debugger output, never to the caller.
  virtual void AddLogFile(const wchar_t* path, std::int64_t max_size, int level) = 0;
  // A null stream switches the stream sink off.
  virtual void SetStreamOutput(std::FILE* stream, int level) = 0;
  // The recent records, oldest first: time, level name, module tag, process id,
  // thread id, message.
  virtual std::vector<std::vector<std::wstring>> GetRecentRecords() = 0;
  virtual void StartAsyncWriter() = 0;
  // Whether some sink would take a record of `level`.
  virtual bool IsEnabled(int level) = 0;
  virtual const std::wstring& GetLogFilePath() = 0;
};

}  // namespace kvn::log
