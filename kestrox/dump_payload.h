// The dump payload: one crash dump of the dump store, with the readiness rules that
// keep large, old and failing dumps from being retried, and the deletion of the
// crash guard's own dumps once they are done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/crashguard/dump_store.h"
#include "framework/settings/settings_interface.h"
#include "kestrox/payload.h"

namespace kvn::kestrox {

struct DumpInfo {
  std::int32_t kind = 0;
  std::int64_t crashTime = 0;  // 100-ns ticks since 1970
};

class DumpPayload : public Payload {
 public:
  explicit DumpPayload(const kvn::crashguard::DumpStoreEntry& entry);

  std::int32_t GetType() const override { return Dump; }
  std::int32_t GetSubType() const override;
  std::int64_t GetTimestamp() const override { return dumpInfo.crashTime; }
  std::wstring GetName() const override { return path; }
  std::int32_t GetMaxFailures() const override { return 3; }
  bool Submit() override;
  std::int32_t GetReadiness(bool force) override;
  void AfterSubmit() override;
  void CollectContents() override;
  // Deletes the payload's dump (kind 1 only; the argument is not used).
  void DeleteContent(const FileInfo& info) override;

  bool ShouldDeleteImmediately();
  bool IsTooOld();

  std::wstring path;
  std::int32_t kind;
  std::int64_t time;
  DumpInfo dumpInfo;
  kvn::settings::SettingsModuleInterface settingsModule;
};

// The merged listing of a dump directory: own dumps, Windows Error Reporting dumps of
// the programs beside the reporter, kernel dumps for the products that report them;
// newest first.
std::vector<kvn::crashguard::DumpStoreEntry> FindDumps(const kvn::crashguard::DumpDirectory& directory,
                                                        const std::wstring& mask);
// One payload for each dump of FindDumps that this account can open; one it can't
// (root's own dump on another account's machine, say) is passed over with one log line
// naming it, as not ready.
std::vector<std::unique_ptr<DumpPayload>> CreateDumpPayloads(const kvn::crashguard::DumpDirectory& directory,
                                                             const std::wstring& mask);
// Whether the product number is one whose installations report kernel dumps.
bool ReportsKernelDumps(std::int32_t product);
// "rador://config/Common/MaxDumpSizeToRetry" in bytes, 1 GiB by default.
std::int32_t GetMaxDumpSizeToRetry();
// The reporter's own executable file.
std::wstring OwnExecutablePath();

}  // namespace kvn::kestrox
