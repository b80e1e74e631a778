// The security descriptor of a file or folder: its owner and discretionary ACL.
// Differences from Windows: the machine keeps no descriptors of its own, so the
// descriptor is derived from the host file's owner and mode bits: the owner is
// the SID of the file's uid; the DACL grants (in this order) the owner what its
// mode bits allow plus READ_CONTROL and WRITE_DAC (it may always change the
// mode), the local system account full access (root may do anything), the
// group what its bits allow (BUILTIN\Administrators for group 0, BUILTIN\Users
// for any other group, whose members are other accounts), and Everyone what the
// other bits allow. Host ACL extensions are not read. Only SE_FILE_OBJECT with
// OWNER_SECURITY_INFORMATION, GROUP_SECURITY_INFORMATION and
// DACL_SECURITY_INFORMATION is answered.
#pragma once

#include "platform/base/win_types.h"
#include "platform/security/token.h"

using SECURITY_INFORMATION = DWORD;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

enum SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
};

using PSECURITY_DESCRIPTOR = void*;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// The SID begins at SidStart and runs on past the structure.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};

constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

// Owner, group and DACL of `name` in one block from LocalAlloc (`*descriptor`,
// freed with LocalFree) that the returned pointers point into; pointers not asked
// for are set to null. Returns ERROR_SUCCESS or the error (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_INVALID_PARAMETER for other object types or
// information, ...); the last error is not used, as on Windows.
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// The ACE at `index` of `acl`; FALSE with ERROR_INVALID_PARAMETER when there is none.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
