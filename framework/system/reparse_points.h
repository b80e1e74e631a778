// The target of a junction or symbolic link, read from its reparse data.
#pragma once

#include <memory>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::files {

// The reparse data layout. Name offsets and lengths are bytes of the
// in-process wide characters.
struct _REPARSE_DATA_BUFFER {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  union {
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      ULONG Flags;
      WCHAR PathBuffer[1];
    } SymbolicLinkReparseBuffer;
    struct {
      USHORT SubstituteNameOffset;
      USHORT SubstituteNameLength;
      USHORT PrintNameOffset;
      USHORT PrintNameLength;
      WCHAR PathBuffer[1];
    } MountPointReparseBuffer;
  };
};

// The reparse data of a handle opened on the reparse point itself, in a
// 65558-byte block; throws kvn::exceptions::error with the system code and
// "Unable to retrieve reparse data buffer!".
std::shared_ptr<_REPARSE_DATA_BUFFER> get_reparse_data(HANDLE handle);
// The substitute name of a junction or symbolic link without its "\??\" prefix.
// Throws kvn::exceptions::error: "Unable to open file '<path>'!", the data's
// error, or 1608 "The reparse tag is not recognized (0x........)!".
std::wstring get_reparse_target(const std::wstring& path);

}  // namespace kvn::files
