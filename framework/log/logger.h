// `kvn::log::Logger`: turns log calls into records and writes each to up to four
// sinks, each with its own threshold: the debugger output, a C stream, the log
// file and a list of recent records. Records logged before a file is attached
// wait (at most 1024, the oldest dropped) and reach the file ahead of the first
// record written after it. An optional writer thread takes the writing off the
// calling threads.
//
// Loggers are made by Create, which lets CreateLine hand out references to the
// logger; a logger constructed otherwise throws std::bad_weak_ptr from CreateLine.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "framework/core/critical_section.h"
#include "framework/log/detail/log_file.h"
#include "framework/log/detail/log_record.h"
#include "framework/log/ilogger.h"

namespace kvn::log {

namespace detail {
class record_queue;
struct async_writer;
}  // namespace detail

class Logger : public mi::Exportable<ILogger> {
 public:
  // A logger of type T (Logger or a subclass) whose CreateLine works.
  template <typename T = Logger>
  static std::shared_ptr<T> Create() {
    auto logger = std::make_shared<T>();
    static_cast<Logger&>(*logger).self_ = logger;
    return logger;
  }

  Logger();
  // Stops and joins the writer thread (which writes what is pending first), then
  // frees whatever is still pending unwritten.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Not supported: throws kvn::exceptions::error with code 120.
  int GetExportableVersion() const override;

  void LogExceptionW(int level, const Location& location, const std::exception& exception,
                     std::wstring_view text) override;
  void LogException(int level, const Location& location, const std::exception& exception,
                    std::string_view text) override;
  void LogW(int level, const Location& location, std::wstring_view text) override;
  void Log(int level, const Location& location, std::string_view text) override;
  LogLine CreateLine(int level, const Location& location) override;
  std::string FormatException(const std::exception& exception) override;
  void SetRecordListOutput(int level, std::uint64_t max_records) override;
  void SetDebugOutputLevel(int level) override;
  int GetFileLevel() override;
  void SetFileLevel(int level) override;
  void SetFlushLevel(int level) override;
  void AddLogFile(const wchar_t* path, std::int64_t max_size, int level) override;
  void SetStreamOutput(std::FILE* stream, int level) override;
  // Throws kvn::exceptions::error "Failed to convert file time to system time."
  // with the system error for a record time that cannot be converted.
  std::vector<std::vector<std::wstring>> GetRecentRecords() override;
  // Starts the writer thread; throws std::system_error when it cannot be started
  // (the logger then goes on writing on the calling threads). A second call while
  // the writer runs does nothing.
  void StartAsyncWriter() override;
  bool IsEnabled(int level) override;
  const std::wstring& GetLogFilePath() override;

 protected:
  // False when no sink takes `level` (no stream, debugger or file threshold).
  bool passes_level_filter(int level) const noexcept;

 private:
  void push_pending(std::unique_ptr<detail::log_record> record) noexcept;
  void wake_writer(detail::async_writer& writer, bool stop) noexcept;
  // The debugger and stream half of writing a record.
  void write_console(const detail::log_record& record);
  // The recent-record list and the log file; nothing while no file is open.
  // `file` is the caller's reference to the log file, brought up to date here
  // whenever the file was replaced since it was taken.
  void write_file(const detail::log_record& record, detail::file_snapshot& file);
  void run_writer(detail::async_writer& writer) noexcept;

  std::weak_ptr<ILogger> self_;
  std::unique_ptr<detail::record_queue> pending_;
  kvn::threading::critical_section list_lock_;
  std::list<detail::log_record> recent_;
  std::atomic<int> list_level_{9};
  std::atomic<std::uint64_t> list_max_{~std::uint64_t{0}};
  std::atomic<int> debug_level_{7};
  std::atomic<std::FILE*> stream_{nullptr};
  std::atomic<int> stream_level_{2};
  detail::log_file_members file_;
  std::atomic<int> file_level_{2};
  std::atomic<int> flush_level_{9};
  std::unique_ptr<detail::async_writer> writer_owner_;
  std::atomic<detail::async_writer*> writer_{nullptr};
};

}  // namespace kvn::log
