// The payload of the package types logs, report and support: the product's log,
// configuration and definition files and its registry settings, sent as one tar.gz.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/settings/settings_interface.h"
#include "kestrox/payload.h"

namespace kvn::kestrox {

// The file groups and report collectors of the three package types.
inline constexpr std::uint32_t logs_mask = 0x3F;
inline constexpr std::uint32_t report_mask = 0x1F3F;
inline constexpr std::uint32_t support_mask = 0x1FF1F3F;

// The file masks a logs payload collects when no --filter is given.
inline constexpr const wchar_t* default_log_file_masks =
    L"*.ini;*.log;*.log.1;*.log.old;*.xml;*.json;*.def;*.etl;*.bxlog;*.taskperflog.gz;license.*";

class LogsPayload : public Payload {
 public:
  LogsPayload(std::int32_t client_id, std::uint32_t mask, std::wstring file_masks, std::int64_t timestamp);

  std::int32_t GetType() const override { return Logs; }
  std::int32_t GetSubType() const override;
  std::int64_t GetTimestamp() const override { return timestamp; }
  std::wstring GetName() const override;
  std::int32_t GetMaxFailures() const override { return 3; }
  bool Submit() override;
  std::int32_t GetReadiness(bool force) override;
  void CollectContents() override;

  // Adds the file groups of `mask` to the contents and filters them by the file
  // masks and the content filter (the first two steps of Submit).
  void AttachContents();

  std::uint32_t mask;
  std::int64_t timestamp;
  std::wstring fileMasks;
  kvn::settings::SettingsModuleInterface settingsModule;
};

}  // namespace kvn::kestrox
