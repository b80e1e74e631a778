/*
 * Turns one word of open flags into an open file record, through either NtCreateFile or
 * CreateFileW. translate builds a single request that holds the settings for both routes, and
 * open_file picks the route from the flags and from what the native table offers. Both routes
 * retry with less access after a denial and can turn to the self-protection device on a sharing
 * violation. On success the record carries the handle plus flags for a newly created file or a
 * proxy path. The existence, readability and attribute checks are built on the same records, some
 * of them temporary and borrowed.
 */
#include "framework/root/file_open.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "framework/root/brand.h"
#include "framework/root/file_io.h"
#include "framework/root/nt_table.h"
#include "framework/root/root_paths.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"

namespace kvn::root {
namespace {

// Native create dispositions, options and results.
constexpr ULONG kFileOpen = 1, kFileCreate = 2, kFileOpenIf = 3, kFileOverwriteIf = 5;
constexpr ULONG kDirectoryFile = 0x1, kWriteThrough = 0x2, kSequentialOnly = 0x4, kSynchronousIo = 0x20,
                kNonDirectoryFile = 0x40, kCompleteIfOplocked = 0x100, kRandomAccess = 0x800,
                kDeleteOnClose = 0x1000, kBackupIntent = 0x4000, kOpenReparsePoint = 0x200000;
constexpr ULONG_PTR kFileCreated = 2;
// A positive status, so a test for negative values doesn't catch it: the file has been opened, but
// another holder's oplock is still being broken.
constexpr NTSTATUS kStatusOplockBreakInProgress = 0x108;
constexpr NTSTATUS kStatusPending = 0x103;
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002u);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043u);
constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033u);
constexpr ULONG kOplockBreakNotify = 0x90014;
constexpr ULONG kDeviceOpenRequest = 0xB2D6016C;

// native_options and win32_flags express the same choices for the two routes, so an option added
// to one usually needs its counterpart in the other.
struct open_request {
  ACCESS_MASK access = 0;
  ACCESS_MASK fallback_access = 0;  // 0: none
  DWORD share = 0;
  DWORD disposition = OPEN_EXISTING;
  ULONG native_options = 0;
  DWORD attributes = 0;
  DWORD win32_flags = 0;
};

open_request translate(std::uint32_t flags) {
  open_request r;
  if (flags & open_read) r.access |= GENERIC_READ;
  if (flags & open_write) r.access |= GENERIC_WRITE;
  if (flags & open_append_data) r.access |= FILE_APPEND_DATA;
  if (flags & open_execute) r.access |= GENERIC_EXECUTE;
  if (flags & open_delete) r.access |= DELETE;
  if (flags & open_read_attributes) r.access |= FILE_READ_ATTRIBUTES;
  if (flags & open_write_attributes_access) r.access |= FILE_WRITE_ATTRIBUTES;
  // Attribute writing is optional here: the access without it is saved first, for a second try
  // after a denial. Flags 0x1 and 0x4 ask for GENERIC_READ plus FILE_WRITE_ATTRIBUTES and fall
  // back to GENERIC_READ. With open_write this is skipped, since GENERIC_WRITE already covers
  // attributes on files. With no other access flag the saved value is 0, which means no second
  // try.
  if ((flags & open_write_attributes_if_allowed) && !(flags & open_write)) {
    r.fallback_access = r.access;
    r.access |= FILE_WRITE_ATTRIBUTES;
  }
  if (flags & open_share_read) r.share |= FILE_SHARE_READ;
  if (flags & open_share_write) r.share |= FILE_SHARE_WRITE;
  if (flags & open_share_delete) r.share |= FILE_SHARE_DELETE;
  // The two flags combine into four cases: both fail on an existing file, create alone replaces
  // it, if_missing alone opens or creates it, and neither requires it to exist.
  if (flags & open_create) {
    r.disposition = (flags & open_if_missing) ? CREATE_NEW : CREATE_ALWAYS;
  } else {
    r.disposition = (flags & open_if_missing) ? OPEN_ALWAYS : OPEN_EXISTING;
  }
  // The mask leaves a value from 0 to 7, so 0x5000000 gives 5, random access. Values 0 to 3 change
  // nothing.
  switch ((flags & open_hint_mask) >> 24) {
    case 4:
      r.attributes |= FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
      break;
    case 5:
      r.win32_flags |= FILE_FLAG_RANDOM_ACCESS;
      r.native_options |= kRandomAccess;
      break;
    case 6:
      r.win32_flags |= FILE_FLAG_SEQUENTIAL_SCAN;
      r.native_options |= kSequentialOnly;
      break;
    case 7:
      r.win32_flags |= FILE_FLAG_WRITE_THROUGH;
      r.native_options |= kWriteThrough;
      break;
    default:
      break;
  }
  // CreateFileW opens a directory only with backup semantics. The native options state the
  // expected kind outright, so the wrong kind fails to open.
  if (flags & open_directory) {
    r.win32_flags |= FILE_FLAG_BACKUP_SEMANTICS;
    r.native_options |= kDirectoryFile;
  } else {
    r.native_options |= kNonDirectoryFile;
  }
  if (flags & open_backup_intent) {
    r.win32_flags |= FILE_FLAG_BACKUP_SEMANTICS;
    r.native_options |= kBackupIntent;
  }
  if (flags & open_reparse_point) {
    r.win32_flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    r.native_options |= kOpenReparsePoint;
  }
  // Deleting on close needs DELETE access, so it is added to the fallback as well; otherwise the
  // second try would fail for lack of it.
  if (flags & open_delete_on_close) {
    r.win32_flags |= FILE_FLAG_DELETE_ON_CLOSE;
    r.native_options |= kDeleteOnClose;
    r.access |= DELETE;
    if (r.fallback_access) r.fallback_access |= DELETE;
  }
  if (flags & open_asynchronous) {
    r.win32_flags |= FILE_FLAG_OVERLAPPED;
  } else {
    // NtCreateFile refuses the synchronous option unless SYNCHRONIZE is asked for too, so both
    // access masks get it. A fallback of 0 is left alone, because any added bit would turn "none"
    // into a real second try.
    r.access |= SYNCHRONIZE;
    if (r.fallback_access) r.fallback_access |= SYNCHRONIZE;
    r.native_options |= kSynchronousIo;
  }
  // Makes the native open return at once with the oplock status and not block until the break is
  // done. native_open relies on this; CreateFileW gets no such setting.
  if (flags & (open_native | open_native_wait_oplock)) r.native_options |= kCompleteIfOplocked;
  return r;
}

// OPEN_EXISTING takes the default branch; the other three values that translate can produce are
// listed.
ULONG native_disposition(DWORD disposition) {
  switch (disposition) {
    case CREATE_NEW:
      return kFileCreate;
    case CREATE_ALWAYS:
      return kFileOverwriteIf;
    case OPEN_ALWAYS:
      return kFileOpenIf;
    default:
      return kFileOpen;
  }
}

// Accepts three forms, and the last clause rules out the mix of a single leading backslash with a
// dot. The tests run left to right and stop at the first mismatch, so a short string is not read
// past its terminator.
bool has_prefix4(const wchar_t* p) {
  return p[0] == L'\\' && (p[1] == L'\\' || p[1] == L'?') && (p[2] == L'?' || p[2] == L'.') && p[3] == L'\\' &&
         !(p[1] == L'?' && p[2] != L'?');
}

// After a "\\?\", "\\.\" or "\??\" prefix: the rest of the path.
const wchar_t* without_prefix(const wchar_t* path) { return has_prefix4(path) ? path + 4 : path; }

// Opens through the self-protection device; the native status.
NTSTATUS open_through_device(const wchar_t* path, const open_request& request, ACCESS_MASK access,
                             std::uint32_t flags, HANDLE* out) {
  auto& t = nt();
  HANDLE device = self_protection_device();
  // Reported as a plain failure; both callers then return their sharing violation, not this
  // status.
  if (!t.NtDeviceIoControlFile || !t.NtClose || !device) return kStatusNotImplemented;
  const wchar_t* rest = without_prefix(path);
  std::size_t n = std::wcslen(rest);
  // Setting bit 0x20 lowercases an ASCII letter, so C and c both match.
  bool drive = ((rest[0] | 0x20) >= L'a' && (rest[0] | 0x20) <= L'z') && rest[1] == L':' && rest[2] == L'\\';
  // A volume name is "Volume{" (7 characters), a 36-character GUID and "}", which puts the brace
  // at index 43 and makes the length at least 44.
  bool volume = n >= 44 && rest[43] == L'}';
  if (!drive && !volume) return kStatusObjectNameInvalid;
  std::u16string name = u"\\??\\";
  for (std::size_t i = 0; i < n; ++i) name.push_back(static_cast<char16_t>(rest[i]));
  // A 32-byte header, then the name: 4 prefix characters, n more and a terminator, 2 bytes each,
  // or 2n + 10. For C:\a.txt n is 8, giving 32 + 26 = 58 bytes.
  std::vector<std::uint8_t> record(32 + 2 * n + 10, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(record.data() + at, &v, 4); };
  std::memcpy(record.data() + 32, name.c_str(), (name.size() + 1) * 2);
  NTSTATUS status = 0;
  // The second round runs only after a denial, and only with a fallback that differs from the
  // access just tried. A caller that has already fallen back gets a single round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The same buffer receives the reply, so the request fields are written again in each round.
    put32(12, access);
    put32(16, native_disposition(request.disposition));
    put32(20, request.attributes);
    put32(24, request.native_options);
    io_status_block io{};
    status = t.NtDeviceIoControlFile(device, nullptr, nullptr, nullptr, &io, kDeviceOpenRequest, record.data(),
                                     static_cast<ULONG>(record.size()), record.data(),
                                     static_cast<ULONG>(record.size()));
    // A successful call only means that the device answered; the result of the open itself is in
    // the reply at offset 8.
    if (status >= 0) std::memcpy(&status, record.data() + 8, 4);
    if (status == kStatusAccessDenied && attempt == 0 && request.fallback_access &&
        request.fallback_access != access) {
      access = request.fallback_access;
      continue;
    }
    break;
  }
  HANDLE handle;
  std::memcpy(&handle, record.data(), sizeof handle);
  // A success without a handle is turned into a failure, so callers can rely on the handle
  // whenever the status is 0.
  if (status < 0 || !handle) return status < 0 ? status : kStatusNotImplemented;
  std::uint32_t reply_flags;
  std::memcpy(&reply_flags, record.data() + 28, 4);
  // An asynchronous open is accepted only if bit 0 of the reply flags is set. Otherwise the handle
  // is closed here, since the caller will not learn of it.
  if ((flags & open_asynchronous) && !(reply_flags & 1)) {
    t.NtClose(handle);
    return kStatusNotImplemented;
  }
  *out = handle;
  return 0;
}

// Options come in separately from the request so that native_open can drop the synchronous bit for
// its waiting handle. There is no root directory, so nt_name must be a full native name.
NTSTATUS native_create(const std::wstring& nt_name, ACCESS_MASK access, const open_request& request,
                       ULONG options, HANDLE* handle, io_status_block* io) {
  // UNICODE_STRING needs a writable pointer, hence the copy, which lives until the call returns.
  // Its length leaves out the terminator and its maximum includes it: 12 characters give 24 and 26
  // bytes.
  std::wstring name = nt_name;
  UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                      static_cast<USHORT>((name.size() + 1) * sizeof(wchar_t)), name.data()};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  return nt().NtCreateFile(handle, access, &attributes, io, nullptr, request.attributes, request.share,
                           native_disposition(request.disposition), options, nullptr, 0);
}

// Waits for an oplock break on an asynchronous handle (up to 10 seconds).
NTSTATUS wait_for_oplock_break(HANDLE handle) {
  io_status_block io{};
  NTSTATUS status = nt().NtFsControlFile(handle, nullptr, nullptr, nullptr, &io, kOplockBreakNotify, nullptr, 0,
                                         nullptr, 0);
  if (status == kStatusPending) {
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 100,000,000 of them make 10 seconds.
    timeout.QuadPart = -100000000LL;
    status = nt().NtWaitForSingleObject(handle, 0, &timeout);
  }
  return status;
}

NTSTATUS native_open(const wchar_t* path, std::uint32_t flags, const open_request& request, handle_record* record) {
  auto& t = nt();
  const wchar_t* rest = path;
  if (path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\') rest += 4;
  std::wstring nt_name = std::wstring(rest).rfind(L"\\??\\", 0) == 0 ? std::wstring(rest) : L"\\??\\" + std::wstring(rest);
  HANDLE handle = nullptr;
  io_status_block io{};
  ACCESS_MASK access = request.access;
  NTSTATUS status = native_create(nt_name, access, request, request.native_options, &handle, &io);
  if (status == kStatusAccessDenied && request.fallback_access) {
    // access remembers which mask was used last, so the device request and the later oplock opens
    // don't ask again for what was denied.
    access = request.fallback_access;
    status = native_create(nt_name, access, request, request.native_options, &handle, &io);
  }
  if (status == kStatusSharingViolation && (flags & open_device_fallback)) {
    NTSTATUS device = open_through_device(path, request, access, flags, &handle);
    // The first error is kept, because it tells the caller more than the reason the device gave.
    if (device < 0) return kStatusSharingViolation;
    record->handle = handle;
    return 0;
  }
  if (status == kStatusOplockBreakInProgress) {
    bool can_wait = (flags & open_native_wait_oplock) && t.NtFsControlFile && t.NtClose && t.NtWaitForSingleObject;
    if (!can_wait) {
      if (t.NtClose) t.NtClose(handle);
      return status;
    }
    // An asynchronous handle can wait for the break itself and is then used as the result.
    if (flags & open_asynchronous) {
      NTSTATUS waited = wait_for_oplock_break(handle);
      if (waited < 0) {
        t.NtClose(handle);
        return waited;
      }
      status = 0;
    } else {
      // On a synchronous handle the notify request would block with no time limit. So this handle
      // is closed, a second one is opened without the synchronous bit to wait on, and the file is
      // then opened again as the caller asked.
      t.NtClose(handle);
      HANDLE async_handle = nullptr;
      io_status_block async_io{};
      // SYNCHRONIZE is added because the wait is made on the handle itself.
      status = native_create(nt_name, access | SYNCHRONIZE, request, request.native_options & ~kSynchronousIo,
                             &async_handle, &async_io);
      if (status == kStatusOplockBreakInProgress) {
        NTSTATUS waited = wait_for_oplock_break(async_handle);
        if (waited < 0) {
          t.NtClose(async_handle);
          return waited;
        }
      } else if (status < 0) {
        return status;
      }
      open_request again = translate((flags & ~open_native_wait_oplock) | open_native);
      status = native_create(nt_name, access, again, again.native_options, &handle, &io);
      // Closed only after the final open has been tried, whether that succeeded or not.
      t.NtClose(async_handle);
    }
  }
  if (status < 0) return status;
  ULONG disposition = native_disposition(request.disposition);
  // The information value tells a created file from an opened or overwritten one, and is looked at
  // only for dispositions that can create.
  if ((disposition == kFileCreate || disposition == kFileOpenIf || disposition == kFileOverwriteIf) &&
      io.information == kFileCreated) {
    record->flags |= handle_created;
  }
  if ((flags & open_append) && !(flags & open_no_seek_to_end)) {
    struct {
      LARGE_INTEGER allocation;
      LARGE_INTEGER end_of_file;
      ULONG links;
      BOOLEAN delete_pending;
      BOOLEAN directory;
    } standard{};
    io_status_block query_io{};
    // Moves the file position to the current end: the end-of-file field of the standard
    // information (24 bytes with padding) is passed back as the new position. A failure is ignored
    // and the open still succeeds.
    if (t.NtQueryInformationFile(handle, &query_io, &standard, 24, 5) >= 0) {
      t.NtSetInformationFile(handle, &query_io, &standard.end_of_file, sizeof(LARGE_INTEGER), 14);
    }
  }
  record->handle = handle;
  return 0;
}

DWORD win32_open(const wchar_t* path, std::uint32_t flags, const open_request& request, handle_record* record) {
  DWORD all_flags = request.attributes | request.win32_flags;
  HANDLE h = CreateFileW(path, request.access, request.share, nullptr, request.disposition, all_flags, nullptr);
  // The error is fetched at once, before another call can replace it.
  DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  ACCESS_MASK access = request.access;
  if (error == ERROR_ACCESS_DENIED && request.fallback_access) {
    access = request.fallback_access;
    h = CreateFileW(path, access, request.share, nullptr, request.disposition, all_flags, nullptr);
    error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  }
  if (error == ERROR_SHARING_VIOLATION && (flags & open_device_fallback)) {
    HANDLE device_handle = nullptr;
    if (open_through_device(path, request, access, flags, &device_handle) < 0) return ERROR_SHARING_VIOLATION;
    record->handle = device_handle;
    return 0;
  }
  if (error) return error;
  // CREATE_NEW succeeds only by creating. For the other two, a successful CreateFileW leaves
  // ERROR_ALREADY_EXISTS when the file was there before, so no call that changes the last error
  // may be put between the open and this test.
  if (request.disposition == CREATE_NEW ||
      ((request.disposition == CREATE_ALWAYS || request.disposition == OPEN_ALWAYS) &&
       error == 0 && GetLastError() != ERROR_ALREADY_EXISTS)) {
    record->flags |= handle_created;
  }
  if ((flags & open_append) && !(flags & open_no_seek_to_end)) {
    // A distance of 0 from FILE_END puts the next write right after the existing data.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    SetFilePointerEx(h, zero, nullptr, FILE_END);
  }
  record->handle = h;
  return 0;
}

// Marks a handle opened through the file-system filter proxy's namespace.
void mark_proxy(const wchar_t* path, handle_record* record) {
  if (!has_prefix4(path) || !path[4]) return;
  wchar_t proxy[24];
  compose_prefixed_name(brand_prefix().c_str(), proxy, 24, L"kvnMonFltProxy\\");
  std::size_t n = std::wcslen(proxy);
  const wchar_t* rest = path + 4;
  // Compares without regard to ASCII case, up to the length of the proxy name. A path that ends
  // early returns before anything past its terminator is read, and the flag is set only if the
  // whole name matches.
  for (std::size_t i = 0; i < n; ++i) {
    wchar_t a = rest[i], b = proxy[i];
    if (a == 0) return;
    if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a + 32);
    if (b >= L'A' && b <= L'Z') b = static_cast<wchar_t>(b + 32);
    if (a != b) return;
  }
  record->flags |= handle_opened_through_proxy;
}

}  // namespace

DWORD open_file(const wchar_t* path, std::uint32_t flags, handle_record** out) {
  if (!path || !out) return 87;
  *out = nullptr;
  if (!path[0]) return 87;
  auto* record = new (std::nothrow) handle_record;
  if (!record) return 8;
  open_request request = translate(flags);
  auto& t = nt();
  DWORD result;
  // native_open calls the query and set functions without checking them, so they must be present
  // before it is chosen. If one is missing, an ordinary request goes to CreateFileW instead.
  if ((flags & (open_native | open_native_wait_oplock)) && t.NtCreateFile && t.RtlInitUnicodeString &&
      t.NtQueryInformationFile && t.NtSetInformationFile) {
    NTSTATUS status = native_open(path, flags, request, record);
    result = status < 0 ? nt_status_to_win32(status) : 0;
  } else if (flags & open_native_only_features) {
    // Refused outright, because the Win32 route would silently drop the features asked for.
    result = 120;
  } else {
    result = win32_open(path, flags, request, record);
  }
  // The record belongs to this function until it is stored in out, so a failure frees it and
  // leaves out null.
  if (result != 0) {
    delete record;
    return result;
  }
  mark_proxy(path, record);
  *out = record;
  return 0;
}

DWORD open_handle(HANDLE handle, handle_record** out) {
  if (!out) return 87;
  *out = nullptr;
  if (!handle || handle == INVALID_HANDLE_VALUE) return 87;
  auto* record = new (std::nothrow) handle_record;
  if (!record) return 8;
  record->handle = handle;
  // The caller keeps ownership: close_file frees the record but leaves this handle open.
  record->borrowed = 1;
  // The result is ignored, so a handle that can't seek is still adopted. For a file, the caller's
  // own position moves too, since it belongs to the same open file.
  rewind(record);
  *out = record;
  return 0;
}

void close_file(handle_record* record) {
  if (!record) return;
  if (!record->borrowed && record->handle && record->handle != INVALID_HANDLE_VALUE) CloseHandle(record->handle);
  delete record;
}

int check_handle(HANDLE handle, std::uint32_t flags) {
  // Without a read flag the handle isn't looked at and the answer is 1.
  if (!(flags & (check_readable | check_readable_backup))) return 1;
  // A temporary borrowed record lets the handle go through probe_read; the handle stays open, with
  // its position one byte further on if a byte was read.
  handle_record record;
  record.handle = handle;
  record.borrowed = 1;
  return probe_read(&record, flags) ? 1 : -2;
}

int check_file(const wchar_t* path, std::uint32_t flags) {
  if (!path || !path[0]) return 0;
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  // Directories are answered before the read test, so they are never opened here.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return (flags & check_directory_is_absent) ? 0 : -1;
  if (!(flags & (check_readable | check_readable_backup))) return 1;
  // 0x4071 is open_read, sharing for read, write and delete, and open_native_wait_oplock. The
  // backup form adds open_backup_intent (0x10000000) and open_device_fallback (0x80000), so a file
  // held by another process can still be tested.
  std::uint32_t open_flags = (flags & check_readable_backup) ? 0x10084071u : 0x4071u;
  handle_record* record = nullptr;
  if (open_file(path, open_flags, &record) != 0) return -2;
  bool readable = probe_read(record, flags);
  close_file(record);
  return readable ? 1 : -2;
}

DWORD get_attributes(const wchar_t* path, DWORD* attributes) {
  if (!attributes) return 87;
  *attributes = INVALID_FILE_ATTRIBUTES;
  if (!path) return 87;
  DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError();
  *attributes = a;
  return 0;
}

DWORD get_handle_attributes(HANDLE handle, DWORD* attributes) {
  if (!attributes) return 87;
  *attributes = INVALID_FILE_ATTRIBUTES;
  handle_record record;
  record.handle = handle;
  record.borrowed = 1;
  root_file_info info;
  // get_file_info does the handle check, so a null or invalid handle comes back as 87 with the
  // failure value still stored.
  DWORD r = get_file_info(&record, &info);
  if (r == 0) *attributes = info.attributes;
  return r;
}

}  // namespace kvn::root
