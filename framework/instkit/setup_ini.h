// What the product's setup installer wrote into its "setup.ini": the installation
// identifier, product id and editions, the new installer's launcher, a pending
// delayed installation and, per installation part, the current and latest version
// with the part's selected groups; plus the identity kept across reinstallations
// below HKEY_CLASSES_ROOT.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::instkit {

// Orders wide texts by their UTF-16 units as unsigned numbers, with case.
struct utf16_less {
  bool operator()(std::wstring_view a, std::wstring_view b) const noexcept;
  using is_transparent = void;
};

enum class UiStartType : std::uint32_t { Silent = 1, Welcome = 2 };
enum class SetupProgressType : std::uint32_t { Dialog = 1, Toaster = 2, Nag = 3 };
enum class SetupStartType : std::uint32_t { Silent = 2, Progress = 3, ShellIcon = 4 };

struct PartVersion {
  std::wstring name;
  // After the build-number completion: major in bits 24-31, minor 16-23, build 0-15.
  std::uint32_t version = 0;
  std::int64_t time = 0;
  std::vector<std::uint8_t> dsa;
};

struct PartInfo {
  PartVersion current;
  PartVersion latest;
  // A number above 0 selects the group.
  std::map<std::wstring, std::int32_t, utf16_less> groups;
};

struct DelayedEntry {
  std::set<std::wstring, utf16_less> components;
  UiStartType ui_start_type = UiStartType::Silent;
  SetupProgressType setup_progress_type = SetupProgressType::Toaster;
  SetupStartType setup_start_type = SetupStartType::Silent;
};

struct DelayedInstallation {
  bool is_needed = false;
  std::optional<std::int32_t> session_id;
  std::wstring cmd_line;
  std::map<std::uint8_t, DelayedEntry> entries;
};

struct NewInstaller {
  std::wstring launcher;
  std::wstring params;
  std::wstring directory;
};

class SetupIni {
 public:
  // Draws a version-4 installation identifier, stamps it with the current time
  // and reads the persistent identity (registry failures are absorbed; an error
  // determining the persistent storage name propagates).
  SetupIni();
  SetupIni(const SetupIni&) = default;
  SetupIni& operator=(const SetupIni&) = default;

  // Sets `folder` and `ini_path` (<folder>\setup.ini).
  void SetFolder(const std::wstring& folder);
  // Parses the file at `ini_path` into the record and completes the build numbers
  // of the "program" and "setup" parts. False, with the record unchanged, when
  // the file can't be loaded. A product part list entry whose version piece is no
  // 32-bit unsigned number is skipped.
  bool Load();
  // Whether the first part (in map order) whose groups hold `group` has it above 0.
  bool IsGroupSelected(const std::wstring& group) const;
  // Reads the identity kept below HKEY_CLASSES_ROOT\<persistent storage name>.
  void ReadPersistentIdentity();

  std::wstring folder;
  std::wstring ini_path;
  std::wstring guid;
  std::int64_t guid_created = 0;
  std::wstring persistent_guid;
  std::int64_t persistent_guid_created = 0;
  std::uint64_t uninstall_timestamp = 0;
  std::wstring product_id;
  std::int32_t edition = -1;
  std::int32_t new_edition = -1;
  std::int32_t real_edition = -1;
  std::vector<std::int32_t> previous_editions;
  std::wstring subedition;
  std::wstring new_subedition;
  std::wstring build_id;
  std::wstring cookie;
  NewInstaller new_installer;
  std::wstring psh;
  std::wstring ga_cid;
  DelayedInstallation delayed_installation;
  bool debug = false;
  std::map<std::wstring, PartInfo, utf16_less> parts;
};

namespace detail {

// The version-4 GUID of two random numbers: r1's then r2's bytes little-endian,
// with the version and variant bits set.
GUID make_installation_guid(std::uint64_t r1, std::uint64_t r2);
// A build number 1 to 65535 completed with the major and minor version its
// edition implies; other values unchanged.
std::uint32_t complete_build_number(std::uint32_t version, std::int32_t edition);
// Decimal numbers in the C library's manner: leading white space, a sign, digits
// up to the first other character; 0 without digits, the type's limit when too large.
std::int32_t to_int32(std::wstring_view text);
std::int64_t to_int64(std::wstring_view text);
// An unsigned 32-bit decimal number as strtoul reads it (a '-' negates modulo
// 2^32); empty when there are no digits or the number is beyond 32 bits.
std::optional<std::uint32_t> to_uint32(std::wstring_view text);

}  // namespace detail
}  // namespace kvn::instkit
