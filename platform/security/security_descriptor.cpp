/*
 * Fills in and reads a security descriptor in the caller's own memory.
 * InitializeSecurityDescriptor must come first, since setting the DACL checks the revision it
 * writes. The control bits, not the pointer, tell whether there is a DACL, which keeps a null DACL
 * distinct from none.
 */
#include "platform/security/security_descriptor.h"

#include "platform/base/errors.h"

namespace {
constexpr DWORD unknown_revision = 1305;  // ERROR_UNKNOWN_REVISION
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  using kvn::platform::fail_with;
  if (descriptor == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return fail_with(unknown_revision, FALSE);
  *static_cast<SECURITY_DESCRIPTOR*>(descriptor) = SECURITY_DESCRIPTOR{static_cast<BYTE>(revision), 0, 0,
                                                                         nullptr, nullptr, nullptr, nullptr};
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL dacl_present, PACL dacl, BOOL dacl_defaulted) {
  using kvn::platform::fail_with;
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (sd == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return fail_with(unknown_revision, FALSE);
  // Both bits are cleared first so that nothing of an earlier call remains: Control 0x000C becomes
  // 0 when dacl_present is FALSE. Other control bits are kept.
  sd->Control = static_cast<WORD>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (dacl_present) {
    sd->Control |= SE_DACL_PRESENT;
    if (dacl_defaulted) sd->Control |= SE_DACL_DEFAULTED;
    // Only the pointer is stored, so the ACL must outlive the descriptor's use.
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL dacl_present, PACL* dacl,
                               LPBOOL dacl_defaulted) {
  using kvn::platform::fail_with;
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  // All three outputs are required, even if the caller wants only one.
  if (sd == nullptr || dacl_present == nullptr || dacl == nullptr || dacl_defaulted == nullptr)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  *dacl_present = (sd->Control & SE_DACL_PRESENT) != 0;
  *dacl = *dacl_present ? sd->Dacl : nullptr;
  *dacl_defaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}
