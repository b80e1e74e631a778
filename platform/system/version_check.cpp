/*
 * Compares a wanted system version with the machine's facts under a rule for each field. A caller
 * builds the rules with VerSetConditionMask, one call per field, then passes them with the wanted
 * values to VerifyVersionInfoW. The mask gives a field three bits, placed by the position of its
 * VER_ bit. condition_of reads what VerSetConditionMask writes, so both must use the same shift.
 */
#include "platform/system/version_check.h"

#include <array>
#include <bit>
#include <cstdint>

#include "platform/base/errors.h"

namespace {


// VER_BUILDNUMBER is 4, bit index 2, so its condition sits in bits 6 to 8. Zero means none was
// set.
BYTE condition_of(ULONGLONG mask, DWORD type_bit) {
  const int index = std::countr_zero(type_bit);
  return static_cast<BYTE>((mask >> (3 * index)) & 7);
}

template <typename T>
bool meets(T actual, T wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL:
      return actual == wanted;
    case VER_GREATER:
      return actual > wanted;
    case VER_GREATER_EQUAL:
      return actual >= wanted;
    case VER_LESS:
      return actual < wanted;
    case VER_LESS_EQUAL:
      return actual <= wanted;
    // The values 6 and 7 fit in three bits but name no comparison, so they are never met.
    default:
      return false;
  }
}

}  // namespace

ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_bit, BYTE condition) {
  if (type_bit == 0 || (type_bit & (type_bit - 1)) != 0 || type_bit > VER_PRODUCT_TYPE) return condition_mask;
  const int index = std::countr_zero(type_bit);
  // Clearing first lets a later call replace a condition; OR alone would turn VER_EQUAL (1) plus
  // VER_GREATER (2) into VER_GREATER_EQUAL (3).
  condition_mask &= ~(ULONGLONG{7} << (3 * index));
  return condition_mask | (ULONGLONG{condition & 7u} << (3 * index));
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask) {
  using kvn::platform::fail_with;
  if (info == nullptr || type_mask == 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if ((type_mask & VER_SUITENAME) != 0) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1)
    if ((type_mask & bit) != 0 && condition_of(condition_mask, bit) == 0) return fail_with(ERROR_BAD_ARGUMENTS, FALSE);
  const kvn::platform::os_facts& facts = kvn::platform::machine_os_facts();

  // Major, minor, service pack major and minor as one number, most significant first.
  constexpr std::array<DWORD, 4> version_fields{VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR,
                                                VER_SERVICEPACKMINOR};
  const std::array<std::uint64_t, 4> actual{facts.major, facts.minor, facts.service_pack_major,
                                            facts.service_pack_minor};
  const std::array<std::uint64_t, 4> wanted{info->dwMajorVersion, info->dwMinorVersion, info->wServicePackMajor,
                                            info->wServicePackMinor};
  BYTE version_condition = 0;
  std::uint64_t actual_number = 0;
  std::uint64_t wanted_number = 0;
  for (std::size_t i = 0; i < version_fields.size(); ++i) {
    // The shift runs for a skipped field too, so each field keeps its 16-bit place and a skipped
    // one is zero on both sides. Machine 10.0 meets "at least 6.1", because 10 outranks 6 before
    // the minor versions count.
    actual_number <<= 16;
    wanted_number <<= 16;
    if ((type_mask & version_fields[i]) == 0) continue;
    if (version_condition == 0) version_condition = condition_of(condition_mask, version_fields[i]);
    actual_number |= actual[i] & 0xFFFF;
    wanted_number |= wanted[i] & 0xFFFF;
  }
  // Zero here means no version field was asked: the loop above has refused asked fields without a
  // condition.
  bool ok = version_condition == 0 || meets(actual_number, wanted_number, version_condition);
  if ((type_mask & VER_BUILDNUMBER) != 0)
    ok = ok && meets(facts.build, info->dwBuildNumber, condition_of(condition_mask, VER_BUILDNUMBER));
  if ((type_mask & VER_PLATFORMID) != 0)
    ok = ok && meets(facts.platform_id, info->dwPlatformId, condition_of(condition_mask, VER_PLATFORMID));
  if ((type_mask & VER_PRODUCT_TYPE) != 0)
    ok = ok && meets(facts.product_type, info->wProductType, condition_of(condition_mask, VER_PRODUCT_TYPE));
  if (!ok) return fail_with(ERROR_OLD_WIN_VERSION, FALSE);
  return TRUE;
}
