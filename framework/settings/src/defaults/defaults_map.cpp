/*
 * Holds the default texts of settings and answers typed reads of them. Build hands the compiled-in
 * rows, then the plug-in's extra pairs, to AddDefault, which parses and maps the path and stores
 * the text in the light settings layer, refusing a path that already has a default. SetDefault
 * writes to the same place but may replace, and then has the module resolve its cached value. The
 * GetDefault overloads share one template that looks up the mapped path and converts the text on
 * reading. changeLock covers the check and write of a default, while lock covers only the set of
 * paths already reported missing.
 */
#include "framework/settings/src/defaults/defaults_map.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"
#include "framework/log/log.h"
#include "framework/settings/src/defaults/product_plugin.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/stored_value.h"
#include "framework/settings_accessor/value.h"

namespace kvn::settings {
namespace {

using kvn::settings_accessor::ChangeType;
using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;
using kvn::threading::srw_exclusive_lock;
using kvn::threading::srw_shared_lock;

// Error code carried by the property_error for a path that does not parse. The property cache
// throws the same number with the same text, so callers can treat both alike; change them
// together.
constexpr int kPathNotValid = 4317;
// Returned by SetDefault when the path already had a default. It reports an outcome, not a
// failure: the new text has been stored in that case too.
constexpr std::uint32_t kReplaced = 183;
// Attribute byte stored with the text by both AddDefault and SetDefault, so a default set at run
// time looks the same in the map as a built-in one.
constexpr std::uint8_t kDefaultAttribute = 1;

// The built-in defaults. Three more rows, whose texts are numbers, are added by
// Build.
constexpr DefaultsMap::Row kBuiltIn[] = {
    {L"diziv://StreamFilter/HttpPlugin/OskModifyHeaders", L"1"},
    {L"diziv://StreamFilter/HttpPlugin/OskInjectJavascript", L"1"},
    {L"diziv://StreamFilter/HttpPlugin/OskBlockQuic", L"1"},
    {L"rador://config/Kdv/DeleteBrowserPasswordsFeature", L"1"},
    {L"rador://config/Kdv/OptionalMasterPasswordFeature", L"1"},
    {L"rador://config/Kdv/AccountNoteFeature", L"1"},
    {L"rador://config/Kdv/CreditCardsFeature", L"1"},
    {L"rador://config/Kdv/ShowExtensionActivationToasterFeature", L"1"},
    {L"rador://config/Kdv/SuppressedNewBackupCreationFeature", L"1"},
    {L"diziv://settings/Torrel/StartupRootkitScan", L"1"},
    {L"diziv://settings/Scanner/RawBootTimeScan", L"1"},
    {L"diziv://settings/SelfDefense/SelfDefense", L"1"},
    {L"diziv://settings/SelfDefense/LsassProtection", L"1"},
    {L"diziv://settings/SelfDefense/DriverBlocking", L"1"},
    {L"diziv://settings/SelfDefense/UserInputBlocking", L"1"},
    {L"diziv://settings/Common/VirtualizationMechanisms", L"1"},
    {L"diziv://settings/Common/LimitAccessForGuestAccount", L"1"},
    {L"diziv://settings/Vexa/Progress", L"1"},
    {L"diziv://settings/Vexa/AskReboot", L"1"},
    {L"diziv://Scheduling/Dbg/UseCPUIdle", L"1"},
    {L"diziv://Scheduling/Dbg/UseUserIdle", L"1"},
    {L"diziv://settings/Common/StreamingUpdates", L"1"},
    {L"diziv://settings/Common/MonthlyReports", L"1"},
    {L"diziv://settings/Common/AutoSandboxEnabled", L"1"},
    {L"diziv://settings/Common/NgAutoSandboxEnabled", L"1"},
    {L"diziv://settings/Torrel/ArPotEnabled", L"1"},
    {L"diziv://settings/Torrel/AntiExploitEnabled", L"1"},
    {L"diziv://settings/Common/Linkmend", L"1"},
    {L"diziv://settings/Common/CreditMonitorDisplayPopups", L"1"},
    {L"diziv://settings/Common/AccountUpdate", L"1"},
    {L"diziv://settings/Common/EnableRMC", L"1"},
    {L"diziv://settings/Harborlit/Enabled", L"1"},
    {L"diziv://settings/DataShredder/Enabled", L"1"},
    {L"diziv://settings/SandBox/Enabled", L"1"},
    {L"diziv://settings/BrowserCleanup/Enabled", L"1"},
    {L"diziv://settings/Brisken/ComponentEnabled", L"1"},
    {L"diziv://settings/Roamgate/Enabled", L"1"},
    {L"diziv://settings/RemoteAssistance/Enabled", L"1"},
    {L"diziv://settings/RescueDisk/Enabled", L"1"},
    {L"diziv://settings/Lnq/Enabled", L"1"},
    {L"diziv://settings/Lnq/EnabledNetworkChanged", L"1"},
    {L"diziv://settings/Lnq/EnabledTimer", L"1"},
    {L"diziv://settings/Passwords/Enabled", L"1"},
    {L"diziv://settings/Fallowmere/Enabled", L"1"},
    {L"diziv://settings/DataScan/Enabled", L"1"},
    {L"diziv://settings/Webcam/Enabled", L"1"},
    {L"diziv://settings/Support/SystemInfo", L"1"},
    {L"diziv://settings/Support/SystemLog", L"1"},
    {L"diziv://settings/Support/Minidumps", L"1"},
    {L"diziv://settings/Shredder/ShredFilesNumpass", L"1"},
    {L"diziv://settings/Shredder/ShredFreespaceNumpass", L"1"},
    {L"diziv://settings/Shredder/CleanFreeSpace", L"1"},
    {L"diziv://settings/Shredder/CleanClusterTips", L"1"},
    {L"diziv://settings/Shredder/CleanMFT", L"1"},
    {L"diziv://settings/Shredder/CleanFAT", L"1"},
    {L"diziv://settings/Shredder/ShredPartitionNumpass", L"1"},
    {L"diziv://settings/Shredder/ShowInContextMenu", L"1"},
    {L"diziv://settings/Tunnelor/AutoconnectMode", L"1"},
    {L"diziv://settings/Tunnelor/ShowIcon", L"1"},
    {L"rador://config/common/TnlIncludeFraction", L"1"},
    {L"diziv://settings/Velloway/VerifyCertificate", L"1"},
    {L"diziv://settings/Scourwell/ScanToaster", L"1"},
    {L"diziv://settings/Scourwell/EnableScans", L"1"},
    {L"diziv://settings/Scourwell/DoNotStartOnBatteries", L"1"},
    {L"diziv://settings/BrowserCleanup/ScheduledMode", L"1"},
    {L"diziv://settings/Common/RespectHighContrast", L"1"},
    {L"rador://config/ConnectivityChecker/Enable", L"1"},
    {L"rador://config/SoftwareUpdater/UseInternalDownloader", L"1"},
    {L"diziv://StreamFilter/HttpPlugin/OskSkipHttp2", L"0"},
    {L"diziv://StreamFilter/HttpPlugin/OskSkipHttp2ContentLength", L"0"},
    {L"rador://config/Kdv/SmartScanOnboardingSkipExtensionFeature", L"0"},
    {L"rador://config/Common/DeleteVaultEnabled", L"0"},
    {L"rador://config/Kdv/SmartScanTresholdInBrowsrPasswordCount", L"0"},
    {L"rador://config/Kdv/TrackBrowserLaunchToGaFeature", L"0"},
    {L"diziv://settings/Scanner/SkipSignatureChecks", L"0"},
    {L"diziv://settings/Common/LateServiceStart", L"0"},
    {L"diziv://settings/Common/DontUseChrome", L"0"},
    {L"diziv://settings/Common/NestedVirtualizationAvailable", L"0"},
    {L"diziv://settings/Torrel/CheckFullScreenApps", L"0"},
    {L"diziv://settings/Common/PostponedOnboarding", L"0"},
    {L"diziv://settings/InetWD/UseRAS", L"0"},
    {L"diziv://settings/InetWD/AssumeAlwaysConnected", L"0"},
    {L"diziv://settings/Common/BypassProxyForLocalServer", L"0"},
    {L"diziv://settings/Vexa/TrayIcon", L"0"},
    {L"diziv://settings/Vexa/SuppressUpdatedInfo", L"0"},
    {L"diziv://settings/Vexa/SuppressUpdateErrorInfo", L"0"},
    {L"diziv://settings/Common/DebugLogging", L"0"},
    {L"diziv://settings/Common/LinkmendAutoRedirect", L"0"},
    {L"diziv://settings/Common/CreditMonitorNextScan", L"0"},
    {L"diziv://settings/Common/CreditMonitorDebugLogging", L"0"},
    {L"diziv://settings/Common/RMCPasswordEnabled", L"0"},
    {L"diziv://settings/Common/HardenedMode", L"0"},
    {L"diziv://settings/Lnq/NetworkStatsSaveBurger", L"0"},
    {L"diziv://FwSettings/Firewall/AppClearLast", L"0"},
    {L"diziv://settings/Support/Fulldupms", L"0"},
    {L"diziv://settings/Support/NextUploadBetaPackage", L"0"},
    {L"diziv://settings/Support/BetaSupportLastUpload", L"0"},
    {L"diziv://settings/Support/RmcBetaTest", L"0"},
    {L"diziv://settings/Support/UsePassword", L"0"},
    {L"diziv://settings/Shredder/LowShreddingPriority", L"0"},
    {L"diziv://settings/Tunnelor/DontShowTunnelorToaster", L"0"},
    {L"diziv://settings/Velloway/KeyExpiration", L"0"},
    {L"diziv://settings/Velloway/Test", L"0"},
    {L"diziv://settings/Scourwell/Enabled", L"0"},
    {L"diziv://settings/Scourwell/Bloatware", L"0"},
    {L"diziv://settings/Scourwell/Services", L"0"},
    {L"diziv://settings/Scourwell/Toolbars", L"0"},
    {L"diziv://settings/Scourwell/Tweaks", L"0"},
    {L"diziv://settings/Scourwell/Garbage", L"0"},
    {L"diziv://settings/Scourwell/Karma", L"0"},
    {L"diziv://settings/Scourwell/LastScan", L"0"},
    {L"diziv://settings/Scourwell/LastInfo", L"0"},
    {L"diziv://settings/Scourwell/Cleaning", L"0"},
    {L"diziv://settings/Scourwell/CleaningResult", L"0"},
    {L"diziv://settings/Scourwell/ScanError", L"0"},
    {L"diziv://settings/Scourwell/ScanRetry", L"0"},
    {L"diziv://settings/Scourwell/DisableThrottling", L"0"},
    {L"diziv://settings/Scourwell/SchedTime", L"0"},
    {L"diziv://settings/Scourwell/SchedulerEnabled", L"0"},
    {L"diziv://settings/Scourwell/WakeUpMachine", L"0"},
    {L"diziv://settings/Scourwell/ShutDownMachine", L"0"},
    {L"diziv://settings/Scourwell/CleanWhenScheduleMissed", L"0"},
    {L"diziv://settings/Scourwell/SchedLast", L"0"},
    {L"diziv://settings/Scourwell/SchedNext", L"0"},
    {L"diziv://settings/Automation/DisableProgramUpdateCheck", L"0"},
    {L"diziv://settings/Automation/DisableGuiCacheUpdate", L"0"},
    {L"diziv://settings/Automation/DisableFallowmereUpdate", L"0"},
    {L"diziv://settings/DriveOptimization/LastOptimizationTime", L"0"},
    {L"diziv://settings/Common/AccountUID", L""},
    {L"diziv://settings/Common/AccountUserID", L""},
    {L"diziv://settings/Common/RMCPassword", L""},
    {L"diziv://settings/Lnq/NetworkStatsFraction", L""},
    {L"diziv://settings/Support/LatestPackage", L""},
    {L"diziv://settings/Shredder/PathsList", L""},
    {L"diziv://settings/Shredder/FreespacePath", L""},
    {L"diziv://settings/Shredder/PartitionPath", L""},
    {L"diziv://settings/Tunnelor/PreferredServer", L""},
    {L"diziv://settings/Tunnelor/VpnName", L""},
    {L"diziv://settings/Tunnelor/DontShowTunnelorToasterForSSID", L""},
    {L"diziv://settings/Velloway/KeyId", L""},
    {L"diziv://settings/Velloway/Key", L""},
    {L"diziv://settings/Scourwell/LanguageOverride", L""},
    {L"diziv://settings/Scourwell/CurrentIpmElement", L""},
    {L"diziv://settings/Scourwell/CurrentFlowStep", L""},
    {L"rador://config/Kdv/WaitToKeepAliveAfterBrwStartedInSec", L"60"},
    {L"rador://config/Kdv/ExtensionActivationToasterTimeoutInSec", L"86400"},
    {L"diziv://settings/Torrel/ScannerThreadsStopTimeout", L"15000"},
    {L"diziv://settings/Common/QdbUpdate", L"Auto"},
    {L"diziv://settings/Common/ProgramUpdate", L"Auto"},
    {L"diziv://settings/Vexa/RunningMode", L"Normal"},
    {L"diziv://settings/Common/LogMaxSize", L"4096"},
    {L"diziv://settings/Languages/Engine", L"1033"},
    {L"diziv://settings/Common/PopupDurationRed", L"20"},
    {L"diziv://settings/Common/PopupDurationGreen", L"20"},
    {L"diziv://settings/Common/PopupDurationBlue", L"20"},
    {L"diziv://settings/Common/PopupDurationOrange", L"20"},
    {L"diziv://settings/Common/PopupDurationSnxInfo", L"3"},
    {L"diziv://settings/Common/AccountUpdateInterval", L"60"},
    {L"diziv://settings/Lnq/PassiveScannerTtl", L"172800000"},
    {L"diziv://settings/Lnq/TimerInterval", L"600"},
    {L"diziv://settings/Lnq/NetworkStatsInterval", L"3600000"},
    {L"diziv://settings/Lnq/NetworkStatsMaxRecords", L"10000"},
    {L"diziv://settings/Lnq/NetworkStatsMaxSendRecords", L"2000"},
    {L"diziv://settings/Lnq/NetworkStatsDdosCount", L"50"},
    {L"diziv://FwSettings/Firewall/AppClearPeriod", L"86400"},
    {L"diziv://FwSettings/Firewall/AppClearMask", L"512"},
    {L"diziv://settings/Shredder/ShredFilesAlg", L"2"},
    {L"diziv://settings/Shredder/ShredFreespaceAlg", L"2"},
    {L"diziv://settings/Shredder/ShredPartitionAlg", L"2"},
    {L"diziv://settings/Scourwell/MinIssuesForWarning", L"5"},
    {L"diziv://settings/Scourwell/ScanFrequency", L"-1"},
    {L"diziv://settings/Scourwell/SchedType", L"Weekly"},
    {L"diziv://settings/Scourwell/SchedDays", L"127"},
    {L"rador://config/ConnectivityChecker/Grouping", L"3600"},
    {L"rador://config/ConnectivityChecker/Sending", L"86400"},
    {L"rador://config/ConnectivityChecker/MaxCacheDate", L"60"},
    {L"diziv://settings/PerfRecorder/MaxRecordingSeconds", L"20"},
    {L"diziv://settings/Common/ClientRqScanner/EngineLdrModuleFlags", L"24"},
    {L"diziv://settings/BootDefrag/LoggingLevel", L"7"},
    {L"diziv://settings/Common/SecDNSListDistributorIPs", L"192.0.2.53,198.51.100.53"},
};

// Turns a path text into a checked path. The texts given to AddDefault, from the table or the
// plug-in, pass through here, while SetDefault receives a ready PropertyPath and does not.
PropertyPath ParseDefaultPath(const std::wstring& text) {
  PropertyPath path = KorvanePropertyPath(text);
  // Throwing here, before the path is mapped or a lock is taken, means a bad text leaves the
  // defaults map untouched.
  if (!path.IsValid()) throw kvn::exceptions::property_error(kPathNotValid, "Path is not valid");
  return path;
}

}  // namespace

// Only keeps the owner pointer, which this object does not delete and which must stay valid as
// long as the object is used. No default is added until Build is called.
DefaultsMap::DefaultsMap(ISettingsStoreOwner* owner) : module(owner) {}

// The 3 stands for the rows that BuiltInRow makes in its switch. Adding a case there without
// raising it leaves the new row out of Build; raising it without a case makes Build end in
// out_of_range.
std::size_t DefaultsMap::BuiltInRowCount() noexcept { return std::size(kBuiltIn) + 3; }

// Presents the array and the switch rows as one sequence: indexes below the array size read the
// array, and the next three select a case. The returned Row holds bare pointers, which stay usable
// because they point to string literals.
DefaultsMap::Row DefaultsMap::BuiltInRow(std::size_t index) {
  if (index < std::size(kBuiltIn)) return kBuiltIn[index];
  // Constants: the table may be read again by a settings module made at exit.
  static constexpr const wchar_t* one = L"1";
  static constexpr const wchar_t* twenty = L"20";
  // Rebases the index so that the first one past the array becomes 0. With an array of N rows,
  // index N gives case 0, N + 2 gives case 2, and N + 3 falls to the default and throws.
  switch (index - std::size(kBuiltIn)) {
    case 0:
      return {L"diziv://StreamFilter/HttpPlugin/OskisOn", one};
    case 1:
      return {L"diziv://StreamFilter/HttpPlugin/OskBlockCertWhitelisting", one};
    case 2:
      return {L"rador://config/Kdv/SynchronizeVaultPeriodInMinFeature", twenty};
    default:
      throw std::out_of_range("DefaultsMap::BuiltInRow");
  }
}

// Meant to run once per light settings layer: a second run would meet the first row's existing
// default and throw. An exception from any row ends the whole fill, and the defaults added before
// it stay in place.
void DefaultsMap::Build() {
  for (std::size_t i = 0; i < BuiltInRowCount(); ++i) {
    const Row row = BuiltInRow(i);
    // The built-in rows go in before the plug-in's, and AddDefault never replaces. A plug-in can
    // therefore add new paths but cannot override a built-in default this way; repeating one makes
    // Build throw.
    AddDefault(row.path, row.text);
  }
  // The plug-in record has to be available from the module by now, because it is asked for only
  // here. Without one, the defaults consist of the built-in rows alone.
  const ProductPluginDescriptor* plugin = module->GetProductPluginDescriptor();
  // Slot 0 is the entry that ProductPlugin::GetExtraDefaults reads as well, so both casts must
  // name the same function type. A missing record and an empty slot both end up as a null function
  // and leave Build at the next check.
  const auto getExtraDefaults = plugin != nullptr ? reinterpret_cast<GetExtraDefaultsFn>(plugin->entries[0]) : nullptr;
  if (getExtraDefaults == nullptr) return;
  // Starts out null, so a plug-in that does not set it is told apart from one that supplies an
  // empty map; either way nothing is added. Holding the pointer here keeps the map alive
  // throughout the loop below.
  std::shared_ptr<ExtraDefaults> extra;
  getExtraDefaults(&extra);
  if (extra == nullptr) return;
  // The map is unordered, so the pairs arrive in no fixed order. That does not affect the result
  // when all succeed, but if one throws, which of the others were added is not predictable. Keys
  // that differ only in case are separate pairs here yet one path in the defaults map, so the
  // second of them throws.
  for (const auto& [path, text] : *extra) AddDefault(path, text);
}

// Serves the table rows, which are plain pointers. Neither argument may be null, since each is
// used to construct a std::wstring.
void DefaultsMap::AddDefault(const wchar_t* path, const wchar_t* text) {
  AddDefault(std::wstring(path), std::wstring(text));
}

// Parsing, building the value and mapping the path all come before the lock, so the exclusive
// section holds just the test and the write. An exception at any step adds nothing.
void DefaultsMap::AddDefault(const std::wstring& pathText, const std::wstring& text) {
  const PropertyPath path = ParseDefaultPath(pathText);
  // g++ 12 (optimising) takes the destruction of the moved-from temporary for a delete
  // of an object not on the heap, through the variant's vector alternatives: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  const StoredValue value(Value(text), kDefaultAttribute);
#pragma GCC diagnostic pop
  kvn::settings_lite::SettingsLite& lite = module->GetSettingsLite();
  // The defaults map is keyed by the mapped path, so writers and readers must all go through
  // path_mapper. A default stored under the unmapped path would not be found by GetDefaultAs when
  // the two differ.
  const kvn::settings_lite::PropertyPath mapped = lite.path_mapper(path);
  // Keeps the test and the write together. Without it, two threads adding the same path could both
  // find it free, and the later one would silently overwrite the earlier instead of throwing.
  const srw_exclusive_lock change(changeLock);
  // Unlike SetDefault, a duplicate is treated as an error here, which exposes a path listed twice
  // in the table or repeated by the plug-in.
  if (lite.GetDefault(mapped)) throw kvn::exceptions::property_error("attempted to add a default twice");
  lite.SetDefault(mapped, value);
}

// Replaces or adds a default at run time. The text is stored unconverted, so one that is not a
// number is accepted here and shows up only when an integer overload of GetDefault reads it.
std::uint32_t DefaultsMap::SetDefault(const PropertyPath& path, const std::wstring& text) {
  kvn::settings_lite::SettingsLite& lite = module->GetSettingsLite();
  const kvn::settings_lite::PropertyPath mapped = lite.path_mapper(path);
  // Declared outside the block because the answer is found under the lock but returned after it
  // has been released.
  bool existed = false;
  {
    // Shares changeLock with AddDefault, so the existed flag describes the map exactly as it was
    // before this write. The block ends before the module is called, so changeLock is not held
    // while the cached entry is resolved.
    const srw_exclusive_lock change(changeLock);
    existed = lite.GetDefault(mapped).has_value();
    lite.SetDefault(mapped, StoredValue(Value(text), kDefaultAttribute));
  }
  // The cache is told once the new default is in place: a read that found the
  // old default before then either filled the cache before this resolution
  // (which replaces it) or is refused its fill by it.
  module->ResolveCachedChange(ChangeType::Modified, path, StoredValue(Value(text)), 4);
  // For a path with no default, the first call returns 0 and a second call for the same path
  // returns 183, even when both pass the same text.
  return existed ? kReplaced : 0;
}

// Common body of the three GetDefault overloads. The type of value selects the conversion at
// compile time: wstring and int64_t have their own branches, and any other type would take the
// 32-bit one, so a new overload needs a branch of its own.
template <typename T>
bool DefaultsMap::GetDefaultAs(const PropertyPath& path, T& value) {
  kvn::settings_lite::SettingsLite& lite = module->GetSettingsLite();
  // found is a local object, so the conversion works on it without changeLock, which guards only
  // the writers' check and write. A text of 15000 read through the int32_t overload gives the
  // number 15000, and through the wstring overload the text itself.
  if (const std::optional<StoredValue> found = lite.GetDefault(lite.path_mapper(path))) {
    if constexpr (std::is_same_v<T, std::wstring>)
      value = found->value.ToWString();
    else if constexpr (std::is_same_v<T, std::int64_t>)
      value = found->value.ToInt64();
    else
      value = found->value.ToInt32();
    // Reached only after the conversion succeeded. A conversion that throws leaves through the
    // exception, so false is reserved for a path without a default.
    return true;
  }
  // On this route value is left as the caller passed it, so a caller may preset a fallback and
  // ignore the result.
  ReportMissing(path);
  return false;
}

// Logs a path without a default and remembers its text so that later misses stay quiet. The set
// compares exact text, so spellings that differ only in case are reported separately. It grows by
// one entry per distinct text and is not emptied here.
void DefaultsMap::ReportMissing(const PropertyPath& path) {
  const std::wstring& text = path.GetPath();
  {
    // Repeated misses end here under the shared lock, so readers asking for the same absent path
    // do not hold each other up.
    const srw_shared_lock shared(lock);
    if (reportedMissing.count(text) != 0) return;
  }
  // Written with neither lock held, so a slow log does not stall other lookups. The shared guard
  // must be gone by now in any case, because an SRW lock cannot be upgraded and taking it
  // exclusively while holding it shared would deadlock.
  kvn::log::Write(kvn::log::level::debug, kvn::log::make_location("settings", "9A571FEF", __LINE__),
                  (L"Property '" + text + L"' has no entry in defaults map.").c_str());
  const srw_exclusive_lock exclusive(lock);
  // Inserting a text that is already present changes nothing, so the set needs no second test
  // under the exclusive lock.
  reportedMissing.insert(text);
}

bool DefaultsMap::GetDefault(const PropertyPath& path, std::wstring& value) { return GetDefaultAs(path, value); }
bool DefaultsMap::GetDefault(const PropertyPath& path, std::int64_t& value) { return GetDefaultAs(path, value); }
// Reading a word such as Auto, the built-in text for ProgramUpdate, through an integer overload
// raises the conversion error rather than returning false.
bool DefaultsMap::GetDefault(const PropertyPath& path, std::int32_t& value) { return GetDefaultAs(path, value); }

}  // namespace kvn::settings
