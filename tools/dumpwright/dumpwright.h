// The outside dumper: started by a crashing process as
//   "<path>" --pid N --exception_ptr HEX --thread_id N --dump_level L
//            --dump_file "<path>" --comment "<text>" --min_interval S
// it writes the minidump of process N into the file. The exception pointers are
// an address in process N (0: no exception). Dump level bits: 0x2 full memory,
// 0x4 handle data, 0x8 data segments, 0x20 the private read-write memory; every
// level has thread and memory information, tokens, unloaded modules, referenced
// memory and thread data. The comment stream is "Dumped by Dumpwright", followed
// by CR LF and the comment when there is one. With a minimum interval of S > 0
// seconds, no dump is written while another "*.mdmp" in the dump file's folder is
// younger than S seconds.
// "Dumpwright.exe --service [--endpoint NAME]" runs the dump service instead
// (tools/dumpwright/dump_service.h).
// "--help" (or "-h") prints the usage on standard output.
// Exit codes: 0 written, or the usage printed; 8 not written (minimum interval), 2 bad
// arguments or a machine folder (KVN_MACHINE) that can't be used, 4 the process can't be
// opened, 5 the file can't be created, 6 the dump failed (the file is deleted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::dumpwright {

constexpr int exit_written = 0;
constexpr int exit_help = 0;
constexpr int exit_bad_arguments = 2;
constexpr int exit_no_machine = 2;
constexpr int exit_no_process = 4;
constexpr int exit_no_file = 5;
constexpr int exit_dump_failed = 6;
constexpr int exit_not_written = 8;

struct options {
  DWORD pid = 0;
  std::uint64_t exception_pointers = 0;
  DWORD thread_id = 0;
  int dump_level = 21;
  std::wstring dump_file;
  std::wstring comment;
  long min_interval = 0;
};

// The options of an argument list (without the program name); nullopt with a
// message in `error` when one is unknown (its name is checked before its value is
// looked for), lacks its value, or is malformed, or --pid or --dump_file is missing.
// A value is the argument after the name as it is, "--" at its start included.
std::optional<options> parse_options(const std::vector<std::wstring>& arguments, std::string& error);

// The minidump type of a dump level.
DWORD dump_type_for_level(int level);

// Writes the dump the options ask for: one of the exit codes above.
int write_dump(const options& o);

// The program: parses argv, writes the dump, returns the exit code.
int run(int argc, char** argv);

}  // namespace kvn::dumpwright
