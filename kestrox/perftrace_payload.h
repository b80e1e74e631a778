// The performance-trace payload: one ".etl" trace of the payload directories with
// its companion files of the same stem beside it, sent as one tar.gz.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/settings/settings_interface.h"
#include "kestrox/payload.h"

namespace kvn::kestrox {

class PerfTracePayload : public Payload {
 public:
  PerfTracePayload(std::wstring trace_path, std::wstring name, std::int64_t time);

  std::int32_t GetType() const override { return PerfTrace; }
  std::int32_t GetSubType() const override { return 200; }
  std::int64_t GetTimestamp() const override { return time; }
  std::wstring GetName() const override { return name; }
  std::int32_t GetMaxFailures() const override { return 10; }
  bool Submit() override;
  std::int32_t GetReadiness(bool force) override;
  // The trace and the files "<name>.*" of the trace's own folder, the reporter's own
  // log and status files left out.
  void CollectContents() override;

  std::int64_t time;
  std::wstring name;
  std::wstring tracePath;
  kvn::settings::SettingsModuleInterface settingsModule;
};

// One payload per "*.etl" file of the payload directories; a trace whose stem is
// empty makes none.
std::vector<std::unique_ptr<PerfTracePayload>> CreatePerfTracePayloads();
// The file name of `path` without `extension` (compared without case); empty when
// the path does not end with it. Spaces, tabs and surrounding double quotes are
// removed first.
std::wstring GetFileStem(const std::wstring& path, const std::wstring& extension);
// Whether `path` is one of the reporter's own files: its log (and rotation) or its
// status file (and its temporary copy).
bool IsOwnReporterFile(const std::wstring& path);
// Two paths name the same file: full paths compared without case.
bool SamePath(const std::wstring& a, const std::wstring& b);

}  // namespace kvn::kestrox
