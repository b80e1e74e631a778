// `kvn::log::logging_base`: base of classes that log under a module tag of their
// own, on a logger they are given, else on the default logger, else (no log
// module) on the do-nothing empty_logger. Its logger is never empty.
#pragma once

#include <memory>
#include <string>

#include "framework/log/ilogger.h"
#include "framework/log/log_location.h"

namespace kvn::log {

class logging_base {
 public:
  // A logger that writes nothing and reports every level disabled.
  class empty_logger final : public mi::Exportable<ILogger> {
   public:
    void LogExceptionW(int, const Location&, const std::exception&, std::wstring_view) override {}
    void LogException(int, const Location&, const std::exception&, std::string_view) override {}
    void LogW(int, const Location&, std::wstring_view) override {}
    void Log(int, const Location&, std::string_view) override {}
    LogLine CreateLine(int level, const Location& location) override { return LogLine(nullptr, level, location); }
    std::string FormatException(const std::exception&) override { return {}; }
    void SetRecordListOutput(int, std::uint64_t) override {}
    void SetDebugOutputLevel(int) override {}
    int GetFileLevel() override { return 9; }
    void SetFileLevel(int) override {}
    void SetFlushLevel(int) override {}
    void AddLogFile(const wchar_t*, std::int64_t, int) override {}
    void SetStreamOutput(std::FILE*, int) override {}
    std::vector<std::vector<std::wstring>> GetRecentRecords() override { return {}; }
    void StartAsyncWriter() override {}
    bool IsEnabled(int) override { return false; }
    // A process-wide empty string.
    const std::wstring& GetLogFilePath() override;
  };

  // The process-wide empty logger, as a reference that owns nothing.
  static std::shared_ptr<ILogger> shared_empty_logger() noexcept;

  // `tag`: at most 11 characters are kept. An empty `logger` is replaced by the
  // default logger, or by the empty logger when there is none.
  logging_base(const char* tag, std::shared_ptr<ILogger> logger) noexcept;
  virtual ~logging_base() = default;

  const std::shared_ptr<ILogger>& logger() const noexcept { return logger_; }
  const char* tag() const noexcept { return tag_; }

 protected:
  // The location of a call site of the derived class.
  Location location(const char* source_id, int line) const noexcept { return make_location(tag_, source_id, line); }

 private:
  char tag_[12];
  std::shared_ptr<ILogger> logger_;
};

}  // namespace kvn::log
