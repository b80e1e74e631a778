// The questions the rest of the program asks about the running product's
// installation: whether a part is installed, which program version is installed
// and running, and the facts that identify the installation to the submit
// backend. Products laid out by the installer framework answer from its files
// and keys; the others from the setup installer's installation state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvn::instkit {

struct InstallationInfo {
  std::wstring program_folder;
  std::wstring setup_folder;
  std::wstring guid;
  std::wstring persistent_guid;
  // The hardware identifier's pair of partial digests, 64 upper-case hex digits.
  std::wstring hardware_id;
  std::wstring cookie;
  std::int32_t edition = -1;
  std::int32_t real_edition = -1;
  std::vector<std::int32_t> previous_editions;
  std::wstring subedition;
  bool reboot_pending = false;
  bool snx_reboot_pending = false;
  bool fw_reboot_pending = false;
  bool delayed_installation_needed = false;
  std::wstring psh;
  std::wstring gacid;
};

// Whether the named part is installed (installer framework: its groups entry;
// otherwise: the setup file's group selection). False when the state can't be
// loaded; errors of the identity, the registry sub-key and the parse propagate.
bool IsPartInstalled(const std::wstring& part_name);

// The installed and the running program version, each pointer optional;
// 0xFFFFFFFF means no version. Installer framework: versions packed from the
// product information documents, always true. Otherwise the result of the state
// load; the installed version is 0xFFFFFFFF unless the setup file names the
// "program" part, and on a failed load `running` is left untouched.
bool GetProgramVersion(std::uint32_t* version, std::uint32_t* running);

// Fills a freshly constructed record. False when the installation state can't be
// loaded or the persistent data folder can't be determined: the record is then
// of no use. Other errors propagate.
bool GetInstallationInfo(InstallationInfo& info);

// (major AND 0xFF) << 24 | (minor AND 0xFF) << 16 | build; the revision is dropped.
std::uint32_t pack_program_version(std::uint16_t major, std::uint16_t minor, std::uint16_t build);

}  // namespace kvn::instkit
