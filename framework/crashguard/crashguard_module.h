// `kvn::crashguard::CrashGuardModule`, the image's implementation of ICrashGuardModule.
#pragma once

#include <cstdint>
#include <string>

#include <boost/signals2/signal.hpp>

#include "framework/crashguard/crash_handler.h"
#include "framework/crashguard/crashguard.h"

namespace kvn::crashguard {

class CrashGuardModule final : public ICrashGuardModule {
 public:
  // `image_base`: the image this module belongs to (null: the image holding this code).
  explicit CrashGuardModule(HMODULE image_base = nullptr);
  ~CrashGuardModule() override;

  std::int32_t Install(const std::wstring& dump_directory, std::uint32_t flags, std::int32_t dump_limit) override;
  std::int32_t InstallWithDumper(const std::wstring& dump_directory, const std::wstring& dumper_path,
                                 std::uint32_t flags, std::int32_t dump_limit) override;
  bool Uninstall() override;
  bool IsInstalled() override;
  bool SetDumpDirectory(const std::wstring& directory) override;
  void SetDumperPath(const std::wstring& path) override;
  std::int32_t SetFullDumpFraction(std::int32_t fraction) override;
  std::unique_ptr<CrashGuardCallback> ConnectDumpCallback(std::function<void()> callback) override;
  std::unique_ptr<CrashGuardCallback> ConnectDumpCallback2(std::function<void()> callback) override;
  std::int32_t ManualDump(EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                          DWORD process_id, bool force) override;
  std::int32_t ManualDumpExternal(EXCEPTION_POINTERS* pointers, const wchar_t* file_name, const wchar_t* comment,
                                  const wchar_t* dumper_directory, DWORD process_id, bool force) override;
  void CrashNow() override;
  HANDLE CrashAfterDelay(DWORD delay_ms) override;
  std::int32_t KernelManualDump(const wchar_t* file_name, bool force) override;
  std::uint32_t WatchThread(bool add, DWORD thread_id) override;
  std::uint32_t MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id) override;

  CrashHandler& Handler() { return handler_; }
  void EmitDumpWritten() { dump_written_(); }
  void EmitCrashDump() { crash_dump_(); }
  // The value of the install marker this image writes: its base address in decimal.
  const std::wstring& MarkerValue() const { return marker_value_; }
  std::int32_t InstallCount() const { return install_count_; }

 private:
  bool UninstallCore();

  std::int32_t install_count_ = 0;
  CrashHandler handler_;
  boost::signals2::signal<void()> dump_written_;
  boost::signals2::signal<void()> crash_dump_;
  HMODULE image_base_;
  std::wstring marker_value_;
};

// "CrashHandlerInstalled-" + the decimal process id.
std::wstring InstallMarkerName();

}  // namespace kvn::crashguard
