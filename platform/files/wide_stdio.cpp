#include "platform/files/wide_stdio.h"

#include <cerrno>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"

errno_t _wfopen_s(FILE** stream, const wchar_t* file_name, const wchar_t* mode) {
  using namespace kvn::platform;
  if (stream == nullptr) return EINVAL;
  *stream = nullptr;
  if (file_name == nullptr || mode == nullptr) return EINVAL;
  std::string host_mode;
  bool writes = false;
  for (const wchar_t* m = mode; *m != L'\0' && *m != L','; ++m) {
    switch (*m) {
      case L'r': case L'w': case L'a': case L'+': case L'b':
        host_mode.push_back(static_cast<char>(*m));
        writes = writes || (*m != L'r' && *m != L'b');
        break;
      case L't': case L' ': break;
      default: return EINVAL;
    }
  }
  if (host_mode.empty() || (host_mode[0] != 'r' && host_mode[0] != 'w' && host_mode[0] != 'a')) return EINVAL;
  mapped_path mapped;
  const DWORD status = path_mapper::current().map(file_name, mapped);
  if (status != ERROR_SUCCESS) return status == ERROR_INVALID_NAME ? EINVAL : ENOENT;
  if (writes && mapped.read_only) return EACCES;
  if (mapped.exists && mapped.is_directory) return EACCES;
  FILE* file = std::fopen(mapped.host.c_str(), host_mode.c_str());
  if (file == nullptr) return errno;
  *stream = file;
  return 0;
}
