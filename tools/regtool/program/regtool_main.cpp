// regtool: exports and imports registry trees as .reg text and queries or sets
// values, on the machine that KVN_MACHINE names. Exit code 0 on success (and for
// --help, which prints the usage on standard output), 1 for a usage error (a FILE
// that starts with '-', other than "-" itself, is an unknown option), 2 when the
// registry or the file refuses the operation; a refusal says why in one line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/registry/registry_store.h"
#include "tools/regtool/reg_commands.h"
#include "tools/regtool/reg_file.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  regtool export KEY [FILE]       KEY and its subtree as .reg text (FILE: UTF-16LE;\n"
    "                                  none or -: UTF-8 on standard output)\n"
    "  regtool import FILE             apply a .reg file (-: standard input)\n"
    "  regtool query KEY [NAME]        print the key's values, or one value (@: the default)\n"
    "  regtool set KEY NAME TYPE DATA (none for REG_NONE)\n"
    "                                  set a value (NAME @: the default value; DATA '': empty);\n"
    "                                  TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (items separated\n"
    "                                  by \\0), REG_DWORD, REG_QWORD, REG_BINARY (hex digits) or REG_NONE\n"
    "  regtool --help                  this text\n"
    "KEY: ROOT\\sub\\key with ROOT one of HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),\n"
    "HKEY_CLASSES_ROOT (HKCR), HKEY_USERS (HKU), HKEY_CURRENT_CONFIG (HKCC)\n"
    "FILE: a path; one that starts with '-' is written ./-name (a word such as --x is an unknown option)\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int report(const kvn::regtool::result& r) {
  using kvn::platform::registry_refusal;
  if (r.ok()) return 0;
  std::string message = r.message;
  // A damaged registry, or a store file it can't use: which file and what the user can
  // do, not only the error number.
  if (r.status == static_cast<LONG>(ERROR_REGISTRY_CORRUPT) || r.status == static_cast<LONG>(ERROR_REGISTRY_IO_FAILED) ||
      r.status == static_cast<LONG>(ERROR_CANTWRITE) || r.status == static_cast<LONG>(ERROR_CANTREAD))
    if (std::string damage = kvn::platform::registry_store::machine_store().damage(); !damage.empty())
      message += ": " + damage;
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

// A FILE word that starts with '-' is taken for a mistyped option, not a file of that
// name: "-" alone is standard output or input ("./-name" names such a file).
bool is_option_word(const char* word) { return word[0] == '-' && word[1] != '\0'; }

// Takes the machine before a command's first registry call: a machine folder this
// account may not use (another account's, not opened to it) throws its one line, which
// main prints, rather than every call answering "error 5".
void use_machine() { kvn::platform::machine::current(); }

}  // namespace

int main(int argc, char** argv) {
  using kvn::platform::from_utf8;
  using kvn::platform::to_utf8;
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "--help" && argc == 2) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  try {
    if (command == "export" && (argc == 3 || (argc == 4 && !is_option_word(argv[3])))) {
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
    if (command == "import" && argc == 3 && !is_option_word(argv[2])) {
      std::string bytes;
      if (std::string(argv[2]) == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      } else {
        if (int error = read_file(argv[2], bytes)) return file_failure("read", argv[2], error);
      }
      use_machine();
      return report(kvn::regtool::import_file(bytes));
    }
    if (command == "query" && (argc == 3 || argc == 4)) {
      std::wstring text, name;
      if (argc == 4) name = from_utf8(argv[3]);
      use_machine();
      if (int code = report(kvn::regtool::query_values(from_utf8(argv[2]), argc == 4 ? &name : nullptr, text)))
        return code;
      std::cout << to_utf8(text);
      return 0;
    }
    // DATA may be left out only for REG_NONE, which takes none; an empty DATA is "".
    if (command == "set" && (argc == 6 || (argc == 5 && std::string(argv[4]) == "REG_NONE"))) {
      use_machine();
      return report(kvn::regtool::set_value(from_utf8(argv[2]), from_utf8(argv[3]), from_utf8(argv[4]),
                                            argc == 6 ? from_utf8(argv[5]) : std::wstring()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "regtool: %s\n", e.what());
    return 2;
  }
  return usage();
}
