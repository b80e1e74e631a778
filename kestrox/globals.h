// The reporter's one process-wide record: the command line's options, the product's
// defaults for those not given, the run-wide flags and the submission history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrox/status_file.h"

namespace kvn::kestrox {

class Globals {
 public:
  Globals();

  // The record (a lifetime singleton of longevity 301001, created on first use).
  static Globals& Instance();
  // Completes the fields still empty from the product (folders, product id,
  // hardware identifier, version).
  void SetUp();

  std::vector<std::wstring> paths;
  std::wstring logPath;
  std::wstring persistentLogPath;
  std::wstring programPath;
  std::wstring configPath;
  std::wstring settingsPath;
  std::vector<std::int32_t> packageTypes;
  std::int32_t product = -1;
  std::string version;
  std::wstring guid;
  std::vector<std::uint8_t> hardwareId;
  std::wstring filter;
  std::string contentFilter;
  std::int32_t fraction = -1;
  bool force = false;
  bool serverRequestedPayload = false;
  bool silent = false;
  bool keep = false;
  bool noRecurse = false;
  bool installCrashGuard = true;
  bool hash = false;
  PayloadSubmitStateManager stateManager;
};

// printf-style formatting into a narrow string; empty when the formatted length is
// below 1. Wide string and character arguments (%S, %ls, %ws, %wZ over a
// UNICODE_STRING, %C, %lc, %wc) are converted to UTF-8 copies and formatted as
// narrow text; widths, precisions and '*' arguments apply to the converted text.
// The Windows length modifiers I, I32 and I64 are understood; %n writes nothing.
std::string FormatString(const char* format, ...);

// The product's log folder: the installer framework's data folder joined with
// "Logs" for its products, else the product data folder's "log". Product type 6
// throws kvn::exceptions::fatal 192.
std::wstring ProductLogDirectory();

}  // namespace kvn::kestrox
