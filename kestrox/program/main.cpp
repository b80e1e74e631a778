// The reporter program: runs the reporter, then the program's exit list in the host's
// order, ahead of the C runtime's final run.
#include <string>
#include <vector>

#include "framework/core/main_exit_list.h"
#include "kestrox/kestrox_main.h"
#include "platform/base/utf16.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(kvn::platform::from_utf8(argv[i]));
  std::vector<const wchar_t*> pointers;
  for (const auto& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  const int code = kvn::kestrox::KestroxMain(argc, pointers.data());
  kvn::main::impl::at_exit_action_node::run_all();
  return code;
}
