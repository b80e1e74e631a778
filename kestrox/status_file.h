// The submission history of every payload the reporter has tried, kept between runs
// in the status file "Kestrox.status" of the log folder.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvn::kestrox {

struct PayloadKey {
  std::int32_t type = 0;
  std::wstring name;
  // By type, then by name unit by unit (a proper prefix first).
  auto operator<=>(const PayloadKey&) const = default;
};

struct SubmitHistoryEntry {
  std::int64_t time = 0;  // 100-ns ticks since 1970-01-01 UTC
  std::int32_t state = 0;
  bool operator==(const SubmitHistoryEntry&) const = default;
};

// 24 hours in 100-ns ticks.
inline constexpr std::int64_t ticks_per_day = 864000000000;

// The current system time in 100-ns ticks since 1970.
std::int64_t NowTicks();

// A name as it is stored in one line: one byte per UTF-16 unit when every unit is at
// most 255 and none is '|', CR, LF or 0x01; otherwise the byte 0x01 followed by four
// lower-case hexadecimal digits per UTF-16 unit (0x01 starts no name that the
// one-byte form holds).
std::string EncodeStatusName(const std::wstring& name);
std::wstring DecodeStatusName(const std::string& field);

class PayloadSubmitStateManager {
 public:
  PayloadSubmitStateManager() = default;
  ~PayloadSubmitStateManager();
  PayloadSubmitStateManager(const PayloadSubmitStateManager&) = delete;
  PayloadSubmitStateManager& operator=(const PayloadSubmitStateManager&) = delete;

  // Rebuilds `history` and `dailyCount` from the file; true when a file was read
  // without any error. Never throws for file or format errors.
  bool Load();
  // Writes the whole history to a temporary file and renames it over the status
  // file, so a save cut short never leaves a damaged file; true on success.
  bool Save();
  std::vector<SubmitHistoryEntry> GetHistory(std::int32_t type, const std::wstring& name) const;
  // Records an attempt now: marks the manager modified, counts a new key in
  // `dailyCount`, appends the entry.
  void Record(std::int32_t type, const std::wstring& name, std::int32_t state);
  // The status file: the globals' log folder joined with "Kestrox.status".
  static std::wstring FilePath();

  std::map<PayloadKey, std::vector<SubmitHistoryEntry>> history;
  bool statusFileDamaged = false;
  bool modified = false;
  std::int32_t dailyCount = 0;
  std::map<std::int32_t, std::int32_t> oldStateMap;
};

}  // namespace kvn::kestrox
