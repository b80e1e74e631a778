// regtool: exports and imports registry trees as .reg text and queries or sets
// values, on the machine that KVN_MACHINE names. Exit code 0 on success (and for
// --help, which prints the usage on standard output), 1 for a usage error: an unknown
// option (a KEY or FILE that starts with '-', other than "-" itself, is one), an
// unknown command, a missing or an extra argument, said in one line naming the word
// and what is wrong with it; 2 when the registry or the file refuses the operation; a
// refusal says why in one line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/registry/registry_store.h"
#include "tools/regtool/reg_commands.h"
#include "tools/regtool/reg_file.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  regtool export KEY [FILE]   KEY and its subtree as .reg text (FILE: UTF-16LE;\n"
    "                              none or -: UTF-8 on standard output)\n"
    "  regtool import FILE         apply a .reg file (-: standard input)\n"
    "  regtool query KEY [NAME]    print the key's values, or one value (@: the\n"
    "                              default)\n"
    "  regtool set KEY NAME TYPE DATA (none for REG_NONE)\n"
    "                              set a value (NAME @: the default value; DATA '':\n"
    "                              empty); TYPE is REG_SZ, REG_EXPAND_SZ,\n"
    "                              REG_MULTI_SZ (items separated by \\0), REG_DWORD,\n"
    "                              REG_QWORD, REG_BINARY (hex digits) or REG_NONE\n"
    "  regtool --help              this text\n"
    "KEY: ROOT\\sub\\key with ROOT one of HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER\n"
    "(HKCU), HKEY_CLASSES_ROOT (HKCR), HKEY_USERS (HKU), HKEY_CURRENT_CONFIG (HKCC)\n"
    "FILE: a path; one that starts with '-' is written ./-name (a word such as --x is\n"
    "an unknown option)\n"
    "Exit code 0; 1 for a wrong word, named in one line; 2 when the registry or a\n"
    "file refuses the operation, said in one line.\n";

// A usage error: one line naming the word and what is wrong with it, which points to the
// usage.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "regtool: %s; see regtool --help\n", what.c_str());
  return 1;
}

int report(const kvn::regtool::result& r) {
  using kvn::platform::registry_refusal;
  if (r.ok()) return 0;
  std::string message = r.message;
  // A damaged registry, or a store file it can't use: the registry's own line, said once
  // above this one as the call met it, names the file and what the user can do; this
  // line points to it rather than saying it again.
  if (r.status == static_cast<LONG>(ERROR_REGISTRY_CORRUPT) || r.status == static_cast<LONG>(ERROR_REGISTRY_IO_FAILED) ||
      r.status == static_cast<LONG>(ERROR_CANTWRITE) || r.status == static_cast<LONG>(ERROR_CANTREAD))
    if (!kvn::platform::registry_store::machine_store().damage().empty())
      message += " (the registry's line above says why)";
  // A refusal: whether it holds for every account or for this one.
  if (r.refusal == registry_refusal::predefined_key) message += ": a predefined key or hive is never deleted";
  if (r.refusal == registry_refusal::not_administrator)
    message += ": access denied: only root or the owner of the machine folder writes the machine-wide keys";
  std::fprintf(stderr, "regtool: %s\n", message.c_str());
  return 2;
}

// A file's failure in one line, with the reason errno gave at the call that failed.
int file_failure(const char* what, const char* path, int error) {
  std::fprintf(stderr, "regtool: cannot %s %s: %s\n", what, path, std::strerror(error));
  return 2;
}

// Writes `bytes` to the file at `path`, made or emptied: 0, or errno of the call that failed.
int write_file(const char* path, const std::string& bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// Reads the whole file at `path` into `bytes`: 0, or errno of the call that failed
// (EISDIR from the read of a folder).
int read_file(const char* path, std::string& bytes) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// A KEY or FILE word that starts with '-' is taken for a mistyped option, not a key or
// file of that name: "-" alone is standard output or input ("./-name" names such a file).
bool is_option_word(const char* word) { return word[0] == '-' && word[1] != '\0'; }

// A command's arguments as the usage names them; the first `required` must be given.
// DATA may be left out only for REG_NONE, which takes none (an empty DATA is "").
struct command_form {
  const char* name;
  std::vector<std::string> arguments;
  std::size_t required;
};

const command_form kCommands[] = {
    {"export", {"KEY", "FILE"}, 1},
    {"import", {"FILE"}, 1},
    {"query", {"KEY", "NAME"}, 1},
    {"set", {"KEY", "NAME", "TYPE", "DATA"}, 4},
};

// What is wrong with the words after the program's name, in the words of the usage
// error; empty when they are --help alone or a command with its arguments.
std::string wrong_word(int argc, char** argv) {
  if (argc < 2) return "missing command (export, import, query or set)";
  const std::string command = argv[1];
  if (command == "--help") return argc == 2 ? "" : "unexpected argument " + std::string(argv[2]);
  if (is_option_word(argv[1])) return "unknown option " + command;
  const command_form* form = nullptr;
  for (const command_form& f : kCommands)
    if (command == f.name) form = &f;
  if (form == nullptr) return "unknown command " + command;
  const std::size_t given = static_cast<std::size_t>(argc) - 2;
  for (std::size_t i = 0; i < given && i < form->arguments.size(); ++i)
    if ((form->arguments[i] == "KEY" || form->arguments[i] == "FILE") && is_option_word(argv[2 + i]))
      return "unknown option " + std::string(argv[2 + i]);
  if (given > form->arguments.size())
    return command + ": unexpected argument " + argv[2 + form->arguments.size()];
  if (command == "set" && given == 3 && std::string(argv[4]) == "REG_NONE") return "";
  if (given < form->required) {
    const std::string missing = command + ": missing " + form->arguments[given];
    return form->arguments[given] == "DATA" ? missing + " (only REG_NONE takes none)" : missing;
  }
  return "";
}

// Takes the machine before a command's first registry call: a machine folder this
// account may not use (another account's, not opened to it) throws its one line, which
// main prints, rather than every call answering "error 5".
void use_machine() { kvn::platform::machine::current(); }

}  // namespace

int main(int argc, char** argv) {
  using kvn::platform::from_utf8;
  using kvn::platform::to_utf8;
  if (const std::string wrong = wrong_word(argc, argv); !wrong.empty()) return usage_error(wrong);
  const std::string command = argv[1];
  if (command == "--help") {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  try {
    if (command == "export") {
      std::wstring text;
      use_machine();
      if (int code = report(kvn::regtool::export_key(from_utf8(argv[2]), text))) return code;
      if (argc == 3 || std::string(argv[3]) == "-") {
        std::cout << to_utf8(text);
        return std::cout.flush() ? 0 : 2;
      }
      if (int error = write_file(argv[3], kvn::regtool::encode_file(text))) return file_failure("write", argv[3], error);
      return 0;
    }
    if (command == "import") {
      std::string bytes;
      if (std::string(argv[2]) == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      } else {
        if (int error = read_file(argv[2], bytes)) return file_failure("read", argv[2], error);
      }
      use_machine();
      return report(kvn::regtool::import_file(bytes));
    }
    if (command == "query") {
      std::wstring text, name;
      if (argc == 4) name = from_utf8(argv[3]);
      use_machine();
      if (int code = report(kvn::regtool::query_values(from_utf8(argv[2]), argc == 4 ? &name : nullptr, text)))
        return code;
      std::cout << to_utf8(text);
      return 0;
    }
    use_machine();  // set
    return report(kvn::regtool::set_value(from_utf8(argv[2]), from_utf8(argv[3]), from_utf8(argv[4]),
                                          argc == 6 ? from_utf8(argv[5]) : std::wstring()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "regtool: %s\n", kvn::platform::as_one_line(e.what()).c_str());
    return 2;
  }
}
