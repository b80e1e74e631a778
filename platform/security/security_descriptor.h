// Security descriptors as a caller builds them in memory (InitializeSecurityDescriptor,
// SetSecurityDescriptorDacl), for the functions that take one (RpcServerUseProtseqEpW).
// Differences from Windows: only the absolute form with an owner, group, DACL and SACL
// pointer is offered; nothing on this layer applies a DACL from such a descriptor (the
// functions that take one say what they do with it).
#pragma once

#include "platform/base/win_types.h"
#include "platform/security/file_security.h"

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};

// An empty descriptor (no owner, group or ACLs). FALSE with ERROR_INVALID_PARAMETER for
// a null descriptor, ERROR_UNKNOWN_REVISION (1305) for a revision other than 1.
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
// dacl_present FALSE: no DACL; TRUE with a null dacl: the null DACL (everyone).
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL dacl_present, PACL dacl, BOOL dacl_defaulted);
// dacl_present and dacl as set; FALSE with ERROR_INVALID_PARAMETER for null pointers.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL dacl_present, PACL* dacl,
                               LPBOOL dacl_defaulted);
