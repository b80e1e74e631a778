// Where the setup installer put the product: the program, data, setup and further
// program folders recorded under the first of a fixed list of registry keys below
// HKEY_LOCAL_MACHINE that yields them, read in the 32-bit registry view.
#pragma once

#include <string>
#include <string_view>

namespace kvn::instkit {

// One candidate key: the sub-key below HKEY_LOCAL_MACHINE, the value naming the
// program folder and the value naming the data folder (empty when it has none).
struct InstallFolderKey {
  std::wstring_view subkey;
  std::wstring_view program_value;
  std::wstring_view data_value;
};

// Tries the current product's key and, for brand 1, the former company's keys;
// the outputs are assigned as each read succeeds and never cleared, so a
// candidate abandoned half-way leaves what it read. True when a candidate
// yielded its folders. Errors determining the product's sub-key propagate.
bool FindInstallFolders(std::wstring& program_folder, std::wstring& data_folder, std::wstring& setup_folder,
                        std::wstring& szb_program_folder);

}  // namespace kvn::instkit
