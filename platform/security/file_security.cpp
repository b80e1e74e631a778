/*
 * Derives a Windows security descriptor from a host file's owner, group and mode bits.
 * GetNamedSecurityInfoW gets these from stat_file, turns each permission triple into an access
 * mask with rights_of and collects the entries with append_ace. The requested parts are then
 * joined behind a header holding their offsets, and the finished block is copied into one
 * LocalAlloc allocation. GetAce later walks the entries of such an ACL. The descriptor is a
 * snapshot, so a later mode change does not alter one already returned.
 */
#include "platform/security/file_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/beneath.h"
#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"
#include "platform/system/heap.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_SELF_RELATIVE = 0x8000;

// The self-relative form's header: offsets from the start of the block.
struct descriptor_header {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};

void put_dword(bytes& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bytes nt_sid(std::initializer_list<DWORD> parts) {
  bytes sid{1, static_cast<std::uint8_t>(parts.size()), 0, 0, 0, 0, 0, 5};
  for (DWORD part : parts) put_dword(sid, part);
  return sid;
}

// Built separately because Everyone has authority 1, while nt_sid always writes authority 5.
bytes everyone_sid() {
  bytes sid{1, 1, 0, 0, 0, 0, 0, 1};
  put_dword(sid, 0);
  return sid;
}

// The rights that three mode bits (read, write, execute) give.
ACCESS_MASK rights_of(unsigned bits) {
  // Write permission also brings DELETE, and the three bits add up independently: 6 gives read,
  // write and DELETE but not execute.
  ACCESS_MASK mask = 0;
  if (bits & 4) mask |= FILE_GENERIC_READ;
  if (bits & 2) mask |= FILE_GENERIC_WRITE | DELETE;
  if (bits & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

void append_ace(bytes& acl, WORD& count, const bytes& sid, ACCESS_MASK mask) {
  // An empty mask adds no entry and leaves the count alone, so an ACL may hold fewer entries than
  // there are classes of user.
  if (mask == 0) return;
  // The size covers header, mask and SID, and is what GetAce uses to reach the next entry. A
  // 16-byte group SID gives 4 + 4 + 16 = 24.
  const auto size = static_cast<WORD>(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sid.size());
  acl.push_back(ACCESS_ALLOWED_ACE_TYPE);
  acl.push_back(0);
  acl.push_back(static_cast<std::uint8_t>(size));
  acl.push_back(static_cast<std::uint8_t>(size >> 8));
  put_dword(acl, mask);
  acl.insert(acl.end(), sid.begin(), sid.end());
  ++count;
}

DWORD stat_file(LPCWSTR name, struct stat& st) {
  kvn::platform::mapped_path mapped;
  if (DWORD code = kvn::platform::path_mapper::current().map(name, mapped); code != ERROR_SUCCESS) return code;
  if (!mapped.exists) return ERROR_FILE_NOT_FOUND;
  // O_PATH opens the file only as a reference, so its attributes can be read even where its
  // contents may not be.
  const int fd = kvn::platform::open_beneath(mapped, O_PATH, 0);
  if (fd < 0) return kvn::platform::win32_error_from_errno(errno);
  const int result = ::fstat(fd, &st);
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  ::close(fd);
  return result == 0 ? ERROR_SUCCESS : kvn::platform::win32_error_from_errno(error);
}

}  // namespace

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION information, PSID* owner,
                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  constexpr SECURITY_INFORMATION answered =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (name == nullptr || type != SE_FILE_OBJECT || information == 0 || (information & ~answered) != 0 ||
      descriptor == nullptr)
    return ERROR_INVALID_PARAMETER;
  // Each requested part needs somewhere to put its pointer; the descriptor alone is not enough.
  if (((information & OWNER_SECURITY_INFORMATION) && owner == nullptr) ||
      ((information & GROUP_SECURITY_INFORMATION) && group == nullptr) ||
      ((information & DACL_SECURITY_INFORMATION) && dacl == nullptr))
    return ERROR_INVALID_PARAMETER;
  *descriptor = nullptr;
  // Outputs are cleared before the file is looked at, so later failures leave them null, as do
  // parts that were not requested.
  if (owner) *owner = nullptr;
  if (group) *group = nullptr;
  if (dacl) *dacl = nullptr;
  if (sacl) *sacl = nullptr;

  struct stat st {};
  if (DWORD code = stat_file(name, st); code != ERROR_SUCCESS) return code;

  const bytes owner_sid = kvn::platform::sid_for_uid(st.st_uid);
  const bytes group_sid = nt_sid({32, st.st_gid == 0 ? 544u : 545u});
  // Reserves room for the ACL header, which is filled in once the total size and entry count are
  // known.
  bytes acl(sizeof(ACL), 0);
  WORD count = 0;
  // The added rights keep this mask nonzero, so the owner has an entry even with mode 000. With
  // mode 0640 the owner gets the rights of 6 and the group those of 4, while Everyone's 0 adds
  // nothing, leaving three entries with the system one.
  append_ace(acl, count, owner_sid, rights_of((st.st_mode >> 6) & 7) | READ_CONTROL | WRITE_DAC);
  append_ace(acl, count, nt_sid({18}), FILE_ALL_ACCESS);
  append_ace(acl, count, group_sid, rights_of((st.st_mode >> 3) & 7));
  append_ace(acl, count, everyone_sid(), rights_of(st.st_mode & 7));
  const ACL acl_head{ACL_REVISION, 0, static_cast<WORD>(acl.size()), count, 0};
  std::memcpy(acl.data(), &acl_head, sizeof(acl_head));

  descriptor_header head{1, 0, SE_SELF_RELATIVE, 0, 0, 0, 0};
  bytes block(sizeof(head), 0);
  // Returns the offset where the part begins. Offsets are used because the vector may move its
  // storage as it grows. With group and DACL requested, the group lands at 20, just after the
  // header, and the DACL at 36.
  auto place = [&block](const bytes& part) {
    const auto offset = static_cast<DWORD>(block.size());
    block.insert(block.end(), part.begin(), part.end());
    return offset;
  };
  if (information & OWNER_SECURITY_INFORMATION) head.Owner = place(owner_sid);
  if (information & GROUP_SECURITY_INFORMATION) head.Group = place(group_sid);
  if (information & DACL_SECURITY_INFORMATION) {
    head.Control |= SE_DACL_PRESENT;
    head.Dacl = place(acl);
  }
  // The header goes in last, when the offsets are final.
  std::memcpy(block.data(), &head, sizeof(head));

  auto* memory = static_cast<std::uint8_t*>(LocalAlloc(LMEM_FIXED, block.size()));
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(memory, block.data(), block.size());
  *descriptor = memory;
  // No part can start at offset 0, where the header lies, so zero marks a part that was not
  // requested and its pointer stays null.
  if (head.Owner) *owner = memory + head.Owner;
  if (head.Group) *group = memory + head.Group;
  if (head.Dacl) *dacl = reinterpret_cast<PACL>(memory + head.Dacl);
  return ERROR_SUCCESS;
}

// Entries vary in length, so the one at `index` is found by stepping over those before it. The
// result points into the ACL itself and lasts only as long as that memory.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (acl == nullptr || ace == nullptr || index >= acl->AceCount)
    return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto* at = reinterpret_cast<std::uint8_t*>(acl) + sizeof(ACL);
  const auto* end = reinterpret_cast<std::uint8_t*>(acl) + acl->AclSize;
  for (DWORD i = 0;; ++i) {
    if (at + sizeof(ACE_HEADER) > end) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
    ACE_HEADER header;
    // The header is copied out, so reading it does not depend on the alignment of the entry.
    std::memcpy(&header, at, sizeof(header));
    // A size below the header's is refused, since a zero would keep the walk at the same entry;
    // one running past AclSize is refused too.
    if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > end)
      return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
    if (i == index) {
      *ace = at;
      return TRUE;
    }
    at += header.AceSize;
  }
}
