// A crash guard module for the watcher tests: it records the dump requests the
// watcher makes instead of writing dumps.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "framework/crashguard/crashguard.h"

namespace kvn::crashguard::testing {

class RecordingModule final : public ICrashGuardModule {
 public:
  struct Dump {
    std::string writer;  // "external", "in-process" or "kernel"
    std::wstring comment;
    DWORD process_id = 0;
    DWORD exception_code = 0;  // 0 without exception pointers
    std::vector<ULONG_PTR> parameters;
    std::int32_t fraction = 0;  // the full-dump fraction while the dump was asked
  };

  std::int32_t external_result = 0;
  std::int32_t in_process_result = 0;
  std::int32_t kernel_result = 6;

  std::vector<Dump> dumps() const {
    std::lock_guard guard(lock_);
    return dumps_;
  }
  std::int32_t fraction() const {
    std::lock_guard guard(lock_);
    return fraction_;
  }

  std::int32_t Install(const std::wstring&, std::uint32_t, std::int32_t) override { return 0; }
  std::int32_t InstallWithDumper(const std::wstring&, const std::wstring&, std::uint32_t, std::int32_t) override {
    return 0;
  }
  bool Uninstall() override { return true; }
  bool IsInstalled() override { return true; }
  bool SetDumpDirectory(const std::wstring&) override { return true; }
  void SetDumperPath(const std::wstring&) override {}
  std::int32_t SetFullDumpFraction(std::int32_t fraction) override {
    std::lock_guard guard(lock_);
    const std::int32_t previous = fraction_;
    fraction_ = fraction;
    return previous;
  }
  std::unique_ptr<CrashGuardCallback> ConnectDumpCallback(std::function<void()>) override { return nullptr; }
  std::unique_ptr<CrashGuardCallback> ConnectDumpCallback2(std::function<void()>) override { return nullptr; }
  std::int32_t ManualDump(EXCEPTION_POINTERS* pointers, const wchar_t*, const wchar_t* comment, DWORD process_id,
                          bool) override {
    record("in-process", pointers, comment, process_id);
    return in_process_result;
  }
  std::int32_t ManualDumpExternal(EXCEPTION_POINTERS* pointers, const wchar_t*, const wchar_t* comment,
                                  const wchar_t*, DWORD process_id, bool) override {
    record("external", pointers, comment, process_id);
    return external_result;
  }
  void CrashNow() override {}
  HANDLE CrashAfterDelay(DWORD) override { return nullptr; }
  std::int32_t KernelManualDump(const wchar_t*, bool) override {
    record("kernel", nullptr, nullptr, 0);
    return kernel_result;
  }
  std::uint32_t WatchThread(bool, DWORD) override { return 0; }
  std::uint32_t MarkThreadActivity(bool, std::int32_t, DWORD) override { return 0; }

 private:
  void record(const char* writer, EXCEPTION_POINTERS* pointers, const wchar_t* comment, DWORD process_id) {
    std::lock_guard guard(lock_);
    Dump dump{writer, comment != nullptr ? comment : L"", process_id, 0, {}, fraction_};
    if (pointers != nullptr && pointers->ExceptionRecord != nullptr) {
      dump.exception_code = pointers->ExceptionRecord->ExceptionCode;
      dump.parameters.assign(pointers->ExceptionRecord->ExceptionInformation,
                             pointers->ExceptionRecord->ExceptionInformation +
                                 pointers->ExceptionRecord->NumberParameters);
    }
    dumps_.push_back(std::move(dump));
  }

  mutable std::mutex lock_;
  std::int32_t fraction_ = 0;
  std::vector<Dump> dumps_;
};

}  // namespace kvn::crashguard::testing
