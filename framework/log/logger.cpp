/*
 * Turns log calls into records and carries them to the debugger, the stream, the recent list and
 * the file. The wide and exception variants convert their input and end in Log, which writes on
 * the calling thread or, once StartAsyncWriter has installed a writer, pushes the record to
 * pending_ and wakes run_writer. Both routes use write_console and then write_file. pending_ also
 * holds records logged while no file is open. Thresholds are atomics that may change between
 * calls, list_lock_ guards recent_, and stream writes share one process-wide lock.
 */
#include "framework/log/logger.h"

#include <fmt/format.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/detail/log_line_format.h"
#include "framework/log/detail/record_queue.h"
#include "framework/log/log_levels.h"
#include "platform/system/debug_output.h"
#include "platform/base/errors.h"
#include "platform/files/io_object.h"
#include "platform/system/system_time.h"

namespace kvn::log {

namespace detail {

// The writer thread's control block; the mutex guards only `wake` and `stop`.
struct async_writer {
  // The condition the writer sleeps on. Once stop is set it is no longer cleared, so run_writer
  // keeps looping without sleeping until pending_ is empty.
  bool wake = false;
  bool stop = false;
  std::mutex mutex;
  std::condition_variable condition;
  std::thread thread;
};

}  // namespace detail

namespace {

constexpr std::uint64_t no_record_limit = ~std::uint64_t{0};

// Held while a record is written to a logger's stream and while a stream is
// replaced: once SetStreamOutput returns, no thread still writes to the previous
// stream, and its owner may close it.
std::mutex& stream_use_lock() {
  static auto* lock = new std::mutex();  // never destroyed: loggers write during static destruction
  return *lock;
}

// Throws kvn::exceptions::error with code 87 unless 0 <= level <= 9.
void check_threshold(int level) {
  // The cast folds both bounds into one comparison: -1 becomes 4294967295 and fails like 10 does,
  // while 9 (off) passes.
  if (static_cast<unsigned>(level) > static_cast<unsigned>(level::off)) throw kvn::exceptions::error(ERROR_INVALID_PARAMETER);
}

}  // namespace

Logger::Logger() : pending_(std::make_unique<detail::record_queue>()) {}

Logger::~Logger() {
  if (detail::async_writer* writer = writer_.load()) {
    wake_writer(*writer, true);
    // The thread uses pending_, file_ and the other members, so it must have ended before they are
    // destroyed.
    if (writer->thread.joinable()) writer->thread.join();
  }
}

int Logger::GetExportableVersion() const { throw kvn::exceptions::error(ERROR_CALL_NOT_IMPLEMENTED); }

// A cheap early test; the write functions compare the thresholds again, so relaxed loads are
// enough. With the defaults (debugger 7, file 2, no stream) level 1 is refused and level 2 passes,
// even before a file is attached, which is what lets early records wait for it. The list threshold
// is not consulted and admits nothing by itself.
bool Logger::passes_level_filter(int level) const noexcept {
  if (level >= debug_level_.load(std::memory_order_relaxed)) return true;
  if (level >= file_level_.load(std::memory_order_relaxed)) return true;
  return stream_.load(std::memory_order_relaxed) != nullptr && level >= stream_level_.load(std::memory_order_relaxed);
}

bool Logger::IsEnabled(int level) { return passes_level_filter(level); }

void Logger::Log(int level, const Location& location, std::string_view text) {
  if (!passes_level_filter(level)) return;
  try {
    // The record lives on the stack unless it has to wait in the queue.
    detail::log_record record;
    detail::fill_record(record, level, location, text);
    if (detail::async_writer* writer = writer_.load()) {
      push_pending(std::make_unique<detail::log_record>(std::move(record)));
      wake_writer(*writer, false);
      return;
    }
    write_console(record);
    if (detail::async_writer* writer = writer_.load()) {
      push_pending(std::make_unique<detail::log_record>(std::move(record)));
      wake_writer(*writer, false);
      return;
    }
    // One reference for the records written now; it is taken again only when
    // the file is replaced meanwhile (a rotation, a new file).
    detail::file_snapshot file = detail::current_file_snapshot(file_);
    // Waiting records go first to keep the file in order: with two records logged before the file
    // is opened and a third after, the third call writes all three in sequence. Records queued in
    // the branch below have already been through write_console, so only write_file is called for
    // them.
    if (file.file->valid()) {
      while (auto waiting = pending_->pop()) write_file(*waiting, file);
      write_file(record, file);
    } else {
      push_pending(std::make_unique<detail::log_record>(std::move(record)));
    }
  } catch (const std::exception&) {
    // A log call never fails its caller; the record is lost for the sinks not yet written.
  }
}

void Logger::LogW(int level, const Location& location, std::wstring_view text) {
  if (!passes_level_filter(level)) return;
  try {
    // Reached only for an accepted level, so refused calls do not pay for the conversion. If the
    // conversion throws, the whole record is dropped.
    Log(level, location, kvn::to_narrow(text));
  } catch (const std::exception&) {
  }
}

void Logger::LogException(int level, const Location& location, const std::exception& exception,
                          std::string_view text) {
  if (!passes_level_filter(level)) return;
  try {
    std::string message(text);
    if (!message.empty()) message += '\n';
    message += FormatException(exception);
    Log(level, location, message);
  } catch (const std::exception&) {
  }
}

void Logger::LogExceptionW(int level, const Location& location, const std::exception& exception,
                           std::wstring_view text) {
  if (!passes_level_filter(level)) return;
  try {
    LogException(level, location, exception, kvn::to_narrow(text));
  } catch (const std::exception&) {
  }
}

LogLine Logger::CreateLine(int level, const Location& location) {
  // self_ is weak because a strong reference to itself would keep the logger alive forever. The
  // line takes a strong one, so the logger outlives the line.
  return LogLine(std::shared_ptr<ILogger>(self_), level, location);
}

// Joins the parts that exist with newlines, then does the same for nested exceptions by recursion.
// A message "open" with code 5 gives "Exception: open" and "Code: 0x00000005 (5)" on two lines;
// code -1 means no code line. Codes are shown unsigned, so -2147467259 appears as 0x80004005
// (2147500037).
std::string Logger::FormatException(const std::exception& exception) {
  std::string text;
  const char* what = exception.what();
  if (what != nullptr && *what != '\0') {
    text = "Exception: ";
    text += what;
  }
  if (const auto* framework = dynamic_cast<const kvn::exceptions::detail::base*>(&exception);
      framework != nullptr && framework->code() != -1) {
    const auto code = static_cast<std::uint32_t>(framework->code());
    text += text.empty() ? "Code: " : "\nCode: ";
    text += fmt::format("{:#010x} ({})", code, code);
  }
  // The null check matters: rethrow_nested calls std::terminate when no exception is held.
  // Rethrowing is the way to get at the inner exception's type.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&exception);
      nested != nullptr && nested->nested_ptr() != nullptr) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& inner) {
      if (!text.empty()) text += '\n';
      text += FormatException(inner);
    }
  }
  return text;
}

void Logger::SetRecordListOutput(int level, std::uint64_t max_records) {
  check_threshold(level);
  // Nothing is trimmed here; a smaller limit takes effect when the next record enters the list.
  list_level_.store(level);
  list_max_.store(max_records);
}

void Logger::SetDebugOutputLevel(int level) {
  check_threshold(level);
  debug_level_.store(level);
}

int Logger::GetFileLevel() { return file_level_.load(); }

void Logger::SetFileLevel(int level) {
  check_threshold(level);
  file_level_.store(level);
}

void Logger::SetFlushLevel(int level) {
  check_threshold(level);
  flush_level_.store(level);
}

void Logger::SetStreamOutput(std::FILE* stream, int level) {
  check_threshold(level);
  std::lock_guard<std::mutex> using_stream(stream_use_lock());
  // The level is stored before the stream because write_console first reads them in the opposite
  // order without the lock, and so cannot pair the new stream with the old level.
  stream_level_.store(level);
  stream_.store(stream);
}

void Logger::AddLogFile(const wchar_t* path, std::int64_t max_size, int level) {
  try {
    // Level 9 is refused here although SetFileLevel accepts it. Failures do not reach the caller:
    // their message goes to the debugger output only.
    if (path == nullptr || max_size < 0 || static_cast<unsigned>(level) > static_cast<unsigned>(level::fatal))
      throw kvn::exceptions::error(ERROR_INVALID_PARAMETER);
    detail::add_log_file(file_, path, max_size, [this, level] { SetFileLevel(level); });
  } catch (const std::exception& e) {
    OutputDebugStringA(e.what());
  }
}

const std::wstring& Logger::GetLogFilePath() { return file_.path; }

std::vector<std::vector<std::wstring>> Logger::GetRecentRecords() {
  std::vector<std::vector<std::wstring>> rows;
  // Held while all rows are converted, so a thread adding to the list waits until the copy is
  // complete.
  kvn::threading::critical_section_lock lock(list_lock_);
  rows.reserve(recent_.size());
  for (const detail::log_record& record : recent_) {
    SYSTEMTIME time;
    if (!FileTimeToSystemTime(&record.time, &time))
      throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Failed to convert file time to system time.");
    // The length is bounded by the field size, so a tag that fills all 12 characters without a NUL
    // is not read past its end.
    const std::string_view tag(record.location.module, strnlen(record.location.module, sizeof record.location.module));
    rows.push_back({kvn::to_wide(detail::format_time(time)), kvn::to_wide(level_name(record.level)),
                    kvn::to_wide(tag), std::to_wstring(record.process_id), std::to_wstring(record.thread_id),
                    kvn::to_wide(record.message)});
  }
  return rows;
}

void Logger::push_pending(std::unique_ptr<detail::log_record> record) noexcept { pending_->push(std::move(record)); }

void Logger::wake_writer(detail::async_writer& writer, bool stop) noexcept {
  std::lock_guard<std::mutex> lock(writer.mutex);
  if (stop) writer.stop = true;
  // If wake is already set, the writer has yet to start a pass over the queue and needs no second
  // signal. Callers push their record before calling this.
  if (!writer.wake) {
    writer.wake = true;
    writer.condition.notify_one();
  }
}

void Logger::write_console(const detail::log_record& record) {
  const bool to_debugger = record.level >= debug_level_.load();
  const bool may_stream = stream_.load() != nullptr && record.level >= stream_level_.load();
  if (!to_debugger && !may_stream) return;
  detail::line_buffer line;
  detail::format_record_line(line, record, "\n");
  if (to_debugger) {
    line.push_back('\0');
    OutputDebugStringA(line.data());
    // The NUL was added for OutputDebugStringA only; it is removed so that it does not end up in
    // the stream.
    line.resize(line.size() - 1);
  }
  if (may_stream) {
    // The stream is taken again under the lock: the one set now, never one its
    // owner was told it may close.
    std::lock_guard<std::mutex> using_stream(stream_use_lock());
    std::FILE* stream = stream_.load();
    if (stream != nullptr && record.level >= stream_level_.load()) {
      std::fwrite(line.data(), 1, line.size(), stream);
      std::fflush(stream);
    }
  }
}

void Logger::write_file(const detail::log_record& record, detail::file_snapshot& file) {
  detail::refresh(file_, file);
  if (!file.file->valid()) return;
  if (record.level >= list_level_.load()) {
    kvn::threading::critical_section_lock lock(list_lock_);
    recent_.push_back(record);
    const std::uint64_t limit = list_max_.load();
    // With a limit of 2, a third record makes the size 3 and the oldest is removed. A limit of 0
    // empties the list again at once.
    if (limit != no_record_limit) {
      while (recent_.size() > limit) recent_.pop_front();
    }
  }
  if (record.level >= file_level_.load()) {
    detail::rotation_check(file_, file);
    detail::line_buffer line;
    detail::format_record_line(line, record, "\r\n");
    // The line goes to the file that is current now.
    detail::refresh(file_, file);
    // WriteFile takes a 32-bit length, which the cast below would otherwise silently shorten.
    if (line.size() > std::numeric_limits<DWORD>::max()) throw kvn::exceptions::error(ERROR_INVALID_PARAMETER);
    DWORD written = 0;
    if (!WriteFile(file.file->get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
      throw kvn::exceptions::error(static_cast<int>(GetLastError()));
    // The default threshold of 9 flushes no record; 7 would flush errors and fatals.
    if (record.level >= flush_level_.load()) FlushFileBuffers(file.file->get());
  }
}

void Logger::StartAsyncWriter() {
  if (writer_.load() != nullptr) return;
  auto writer = std::make_unique<detail::async_writer>();
  detail::async_writer& block = *writer;
  // The thread starts before the block is installed: should it fail to start, the
  // logger keeps writing on the calling threads instead of queueing for nobody.
  block.thread = std::thread([this, &block] { run_writer(block); });
  // Moving the owner leaves the block at the same address, so the thread's reference stays valid.
  // writer_ is set last because Log starts queueing as soon as it sees the pointer.
  writer_owner_ = std::move(writer);
  writer_.store(&block);
}

void Logger::run_writer(detail::async_writer& writer) noexcept {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(writer.mutex);
      writer.condition.wait(lock, [&] { return writer.wake; });
      if (writer.stop) {
        if (pending_->empty()) return;
      } else {
        // Cleared before the queue is drained, not after. A record pushed during the drain is
        // either popped in this pass or sets wake again for another one; clearing it afterwards
        // could leave that record waiting until the next log call.
        writer.wake = false;
      }
    }
    detail::file_snapshot file = detail::current_file_snapshot(file_);
    // The mutex is already released here, so threads that log are not held up by console or file
    // writes.
    while (auto record = pending_->pop()) {
      try {
        write_console(*record);
        write_file(*record, file);
      } catch (const std::exception&) {
        // This record is dropped; the writer goes on with the next.
      }
    }
  }
}

}  // namespace kvn::log
