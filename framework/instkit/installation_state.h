// What the program knows about the product's classic installation: the folders
// the installer recorded in the registry, the paths of the installer's own files
// in the setup folder and the parsed "setup.ini". Loads are serialized under one
// process-wide lock and served from a process-wide copy of the last good state
// while the setup file's last-write time does not move forward; a missing or
// unsound setup file is restored from the REG_BINARY "SetupIniBackup" value of
// the product's registry key.
#pragma once

#include <string>

#include "framework/instkit/setup_ini.h"

namespace kvn::instkit {

class State {
 public:
  State() = default;
  State(const State&) = default;
  State& operator=(const State&) = default;
  virtual ~State() = default;

  // Fills `state` from the cache or a fresh read; true when it holds a complete
  // installation state. On false it holds what was read before the read gave up.
  // Errors determining the product's registry sub-key and std::exception errors
  // of the setup file parse propagate (the lock is released).
  static bool Load(State& state);
  // The uncached read behind Load.
  static bool Read(State& state);

  std::wstring program_folder;
  std::wstring data_folder;
  std::wstring setup_folder;
  std::wstring szb_program_folder;
  std::wstring instkit_dll_path;
  std::wstring instkit_exe_path;
  std::wstring new_installer_path;
  SetupIni setup;
};

}  // namespace kvn::instkit
