/*
 * Derives a stable identifier of the machine from its disk serial number and its SMBIOS data. The
 * system disk is read in four ways and the serial reported most often is hashed into the first 16
 * bytes of a pair; the firmware strings, UUID and processor ID are hashed into the second 16. The
 * identifier is the MD5 of that pair. Both results are kept in process-wide state under a critical
 * section, so the devices are queried again only while nothing was found to hash. The text form
 * shows the pair, not the identifier.
 */
#include "framework/system/hardware_id.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "framework/root/md5.h"
#include "platform/base/codepages.h"
#include "platform/base/handle_table.h"
#include "platform/base/errors.h"
#include "platform/files/disk_devices.h"
#include "platform/files/files.h"
#include "platform/files/reparse_points.h"
#include "platform/files/volumes.h"
#include "platform/loader/module.h"
#include "platform/sync/sync_critical_section.h"
#include "platform/system/environment.h"
#include "platform/system/system_info.h"

namespace kvn::systools {
namespace {

// Stored as the read status for tables below version 2. Being nonzero, it makes GetHardwareId
// leave out the UUID and the processor ID.
constexpr DWORD ERROR_SMBIOS_VERSION_TOO_OLD = 1816;

// Process-wide state of the identifier, created at start-up.
struct hardware_id_state {
  // The critical section must be ready before the first state_lock is taken, so it is set up
  // together with the object that holds it.
  hardware_id_state() { InitializeCriticalSectionAndSpinCount(&lock, 4000); }
  CRITICAL_SECTION lock;
  bool computed = false;
  BYTE id[16] = {};
  BYTE pair[32] = {};
};
// Allocated during static initialisation and not deleted here, so it stays usable while other
// static objects are destroyed. GetHardwareId must not run from a static initialiser that may come
// before this one, as the pointer would still be null.
hardware_id_state* const state = new hardware_id_state();

// Holds the lock for a scope, so an exception thrown during the computation also releases it.
struct state_lock {
  state_lock() { EnterCriticalSection(&state->lock); }
  ~state_lock() { LeaveCriticalSection(&state->lock); }
  state_lock(const state_lock&) = delete;
  state_lock& operator=(const state_lock&) = delete;
};

// Fixed ASCII ranges, so the result, and with it the identifier, doesn't depend on the process
// locale.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::string trimmed(std::string text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_space(static_cast<unsigned char>(text[begin]))) ++begin;
  // The end stops at begin, so a text of nothing but white space gives an empty string.
  std::size_t end = text.size();
  while (end > begin && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// MD5 with the root library's update function: standard initial state, the data,
// then the standard end (0x80, zeros to 56 modulo 64, the 64-bit bit count).
class md5_stream {
 public:
  md5_stream() {
    context_.state[0] = 0x67452301;
    context_.state[1] = 0xEFCDAB89;
    context_.state[2] = 0x98BADCFE;
    context_.state[3] = 0x10325476;
    context_.count[0] = context_.count[1] = 0;
  }
  // Marks the stream as used whatever the length, so callers with possibly empty text go through
  // the string overload.
  void add(const void* data, std::size_t length) {
    root::md5_update(&context_, data, length);
    added_ = true;
  }
  // Skipping empty text keeps added() false until something was really hashed. Texts run together
  // without separators, so changing the order of the calls changes the digest.
  void add(const std::string& text) {
    if (!text.empty()) add(text.data(), text.size());
  }
  bool added() const { return added_; }
  // Call it once, at the end: the padding goes into the context itself, and data added later would
  // follow it.
  void finish(BYTE digest[16]) {
    // The bit count is saved before the padding is hashed, because md5_update would count the
    // padding bytes too.
    BYTE bits[8];
    for (int i = 0; i < 4; ++i) {
      bits[i] = static_cast<BYTE>(context_.count[0] >> (8 * i));
      bits[4 + i] = static_cast<BYTE>(context_.count[1] >> (8 * i));
    }
    const std::size_t used = (context_.count[0] >> 3) & 63;
    // Brings the length to 56 modulo 64, leaving 8 bytes for the count. With 20 bytes in the last
    // block the padding is 36; with 60 it is 60, which runs into one more block. The largest case
    // is 64, at 56 used bytes, and just fits the array.
    const std::size_t pad = used < 56 ? 56 - used : 120 - used;
    BYTE padding[64] = {0x80};
    root::md5_update(&context_, padding, pad);
    root::md5_update(&context_, bits, 8);
    // The state words are written with the low byte first, as MD5 defines, whatever the
    // processor's byte order.
    for (int i = 0; i < 4; ++i)
      for (int b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<BYTE>(context_.state[i] >> (8 * b));
  }

 private:
  root::md5_context context_{};
  bool added_ = false;
};

// A device of the disk, opened with share read and write, closed at the end of the scope.
class device_handle {
 public:
  device_handle(const std::wstring& name, DWORD access)
      : handle_(CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr)) {}
  // The readers return GetLastError() while the handle is still open. The return value is
  // evaluated before this destructor runs, so CloseHandle can't change the reported code.
  ~device_handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  device_handle(const device_handle&) = delete;
  device_handle& operator=(const device_handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::wstring physical_drive(DWORD n) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(n); }

// The 20 serial bytes of ATA identify data with each byte pair swapped, cut at the
// first NUL and trimmed.
std::string identify_serial(const BYTE* serial_bytes) {
  // One byte more than the serial, and always zero, so the conversion to a string ends even when
  // all 20 bytes are used. The drive stores "ABCD" as "BADC", which the swap undoes.
  char swapped[21] = {};
  for (int i = 0; i < 20; i += 2) {
    swapped[i] = static_cast<char>(serial_bytes[i + 1]);
    swapped[i + 1] = static_cast<char>(serial_bytes[i]);
  }
  return trimmed(std::string(swapped));
}

constexpr DWORD SMART_INPUT_SIZE = 32;   // SENDCMDINPARAMS as the driver takes it
constexpr DWORD SMART_OUTPUT_SIZE = 528;  // SENDCMDOUTPARAMS with one 512-byte sector
// The serial number starts at byte 20 of the ATA identify data (word 10). Together with the 16
// bytes in front it lies at 36 in the output buffer.
constexpr std::size_t IDENTIFY_SERIAL_AT = 16 + 20;  // the identify data starts 16 bytes in

// SENDCMDINPARAMS: cBufferSize (4), the eight IDE registers from byte 4 (features,
// sector count, sector number, cylinder low, cylinder high, drive-head, command,
// reserved), bDriveNumber at byte 12.
void fill_identify_command(BYTE* in, BYTE command, BYTE drive_head, BYTE drive_number) {
  // The caller passes a zeroed buffer, since just these fields are written and the other registers
  // must stay 0. The size is the one sector of identify data expected back.
  const DWORD buffer_size = 512;
  std::memcpy(in, &buffer_size, 4);
  in[5] = 1;  // sector count
  in[9] = drive_head;
  in[10] = command;
  in[12] = drive_number;
}

// Both SMART readers call this before the identify command and give up with its code when the
// driver doesn't support the request.
DWORD smart_version(HANDLE device, BYTE version[24]) {
  DWORD returned = 0;
  std::memset(version, 0, 24);
  if (!DeviceIoControl(device, SMART_GET_VERSION, nullptr, 0, version, 24, &returned, nullptr)) return GetLastError();
  return ERROR_SUCCESS;
}

// The serial is compared with its own entry too, so a member of the set counts at least 1.
int count_equal(const DiskSerials& s, const std::string& serial) {
  int count = 0;
  for (const std::string* other : {&s.DiskSN1, &s.DiskSN2, &s.DiskSN3, &s.DiskSN4})
    if (*other == serial) ++count;
  return count;
}

// Converts to UTF-16 and back in the thread's ANSI code page, so bytes that the code page can't
// represent are replaced before hashing. Plain ASCII comes back unchanged. Each conversion is
// called first for the length and then for the text, and a failed length query gives an empty
// string.
std::string through_thread_ansi(const std::string& text) {
  if (text.empty()) return text;
  const int wide_length = MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), wide_length);
  const int narrow_length =
      WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  if (narrow_length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(narrow_length), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), wide_length, narrow.data(), narrow_length, nullptr, nullptr);
  return narrow;
}

// The minor number matters just for equal majors: 3.0 satisfies a wanted 2.3, while 2.1 doesn't.
bool at_least(BYTE major, BYTE minor, BYTE want_major, BYTE want_minor) {
  return major > want_major || (major == want_major && minor >= want_minor);
}

}  // namespace

// Goes from the system folder to its mount point, the volume name and then the device number. Each
// failure gives 0, so the readers then try the first physical drive.
DWORD get_system_disk_number() {
  wchar_t system_folder[260] = {};
  if (GetSystemDirectoryW(system_folder, 260) == 0) return 0;
  wchar_t mount_point[260] = {};
  if (!GetVolumePathNameW(system_folder, mount_point, 260)) return 0;
  wchar_t volume[260] = {};
  if (!GetVolumeNameForVolumeMountPointW(mount_point, volume, 260)) return 0;
  // With the trailing backslash CreateFileW would open the root directory of the volume instead of
  // the volume device, which has to receive the control request.
  std::wstring name(volume);
  while (!name.empty() && name.back() == L'\\') name.pop_back();
  // Access 0 is enough to ask for the device number and needs no administrator rights.
  device_handle device(name, 0);
  if (!device.valid()) return 0;
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  if (!DeviceIoControl(device.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                       nullptr))
    return 0;
  return number.DeviceNumber;
}

// The most frequent serial wins, even without a real majority. For "A", "B", "B" and an empty one
// the result is "B" with a count of 2.
std::string pick_majority_serial(const DiskSerials& serials) {
  const std::string* best = nullptr;
  int best_count = 0;
  for (const std::string* serial : {&serials.DiskSN1, &serials.DiskSN2, &serials.DiskSN3, &serials.DiskSN4}) {
    if (serial->empty()) continue;
    const int count = count_equal(serials, *serial);
    // The strict comparison gives a tie to the earlier source: with "A" and "B" once each, "A" is
    // kept.
    if (count > best_count) {
      best = serial;
      best_count = count;
    }
  }
  return best ? through_thread_ansi(*best) : std::string();
}

// Accepts the serial as hex digits or as plain text, then undoes the swapped byte pairs. "3142"
// decodes to "1B" and becomes "B1"; "WD12" isn't hex and becomes "DW21". Null gives an empty
// string.
std::string decode_disk_serial(const char* text) {
  if (text == nullptr) return {};
  const std::size_t length = std::strlen(text);
  std::string result;
  // Hex digit pairs first; white space counts as the digit 0.
  bool hex = true;
  std::string decoded;
  for (std::size_t i = 0; i + 1 < length && hex; i += 2) {  // half a pair at the end is dropped
    int byte = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const auto c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(text[i + k])));
      int digit;
      if (is_space(c)) digit = 0;
      else if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else {
        hex = false;
        break;
      }
      byte = byte * 16 + digit;
    }
    if (!hex) break;
    // A zero byte is let through because it marks the end of the text below. Another unprintable
    // value shows that the digits weren't hex after all, and the whole input is then tried as
    // plain text.
    if (byte != 0 && !is_printable(static_cast<unsigned char>(byte))) {
      hex = false;
      break;
    }
    decoded.push_back(static_cast<char>(byte));
  }
  if (hex) {
    // Cuts at the first zero byte, so blanks used as fill disappear: "3142" followed by two spaces
    // gives "1B" before the swap.
    result = decoded.substr(0, decoded.find('\0'));
  } else {
    // Plain text: printable up to the end, or nothing.
    std::size_t i = 0;
    while (i < length && is_printable(static_cast<unsigned char>(text[i]))) ++i;
    if (i < length) return {};
    result.assign(text, length);
  }
  // Swap every byte pair; an odd last character is lost.
  result.resize(result.size() & ~std::size_t{1});
  for (std::size_t i = 0; i < result.size(); i += 2) std::swap(result[i], result[i + 1]);
  return trimmed(result);
}

// Needs no access rights on the drive, unlike the SMART and SCSI readers, which open for reading
// and writing. Like them, it clears the serial first, so a failure leaves it empty.
DWORD read_disk_serial_storage_property(DWORD n, std::string& serial) {
  serial.clear();
  device_handle device(physical_drive(n), 0);
  if (!device.valid()) return GetLastError();
  STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
  std::vector<BYTE> buffer(4097, 0);  // one byte more than offered, so the text always ends
  DWORD returned = 0;
  if (!DeviceIoControl(device.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(), 4096,
                       &returned, nullptr))
    return GetLastError();
  DWORD offset = 0;
  std::memcpy(&offset, buffer.data() + offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset), sizeof offset);
  // Offset 0 means that the device reports no serial number, and an offset at or past the returned
  // length points at bytes the driver didn't write.
  if (offset == 0 || offset >= returned) return ERROR_INVALID_DATA;
  const char* text = reinterpret_cast<const char*>(buffer.data() + offset);
  // The low byte is the major version and the next one the minor. Above 6.1 the text is used as it
  // comes; up to 6.1 it is decoded and swapped. Newer systems may report 6.2 to a program without
  // a matching manifest, which still selects the right branch.
  const DWORD version = GetVersion();
  const DWORD major = version & 0xFF;
  const DWORD minor = (version >> 8) & 0xFF;
  if (major > 6 || (major == 6 && minor > 1))
    serial = trimmed(text);
  else
    serial = trimmed(decode_disk_serial(text));
  return ERROR_SUCCESS;
}

DWORD read_disk_serial_smart(DWORD n, std::string& serial) {
  serial.clear();
  if (n >= 16) return ERROR_NOT_FOUND;
  device_handle device(physical_drive(n), GENERIC_READ | GENERIC_WRITE);
  if (!device.valid()) return GetLastError();
  BYTE version[24];
  if (DWORD code = smart_version(device.get(), version); code != ERROR_SUCCESS) return code;
  const BYTE device_map = version[3];  // bIDEDeviceMap after bVersion, bRevision, bReserved
  if (device_map == 0) return ERROR_NOT_FOUND;
  BYTE in[SMART_INPUT_SIZE] = {};
  // The upper four bits of the map mark ATAPI devices, one for each drive, and the shift brings
  // the bit of drive n to 0x10. Such a device needs IDENTIFY PACKET DEVICE (0xA1); the others take
  // IDENTIFY DEVICE (0xEC). For n = 1 the bit tested is 0x20.
  const BYTE command = ((device_map >> n) & 0x10) ? 0xA1 : 0xEC;
  // Bit 4 of the drive-head register selects the second device on a channel, so odd numbers get
  // 0xB0 and even ones 0xA0.
  fill_identify_command(in, command, (n & 1) ? 0xB0 : 0xA0, static_cast<BYTE>(n));
  BYTE out[SMART_OUTPUT_SIZE] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(device.get(), SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out, &returned, nullptr))
    return GetLastError();
  serial = identify_serial(out + IDENTIFY_SERIAL_AT);
  return ERROR_SUCCESS;
}

// Works like the reader above but ignores the device map and leaves the drive-head and drive
// number at 0. It can therefore answer where the map is empty, and gives the majority choice
// another vote.
DWORD read_disk_serial_smart_plain(DWORD n, std::string& serial) {
  serial.clear();
  device_handle device(physical_drive(n), GENERIC_READ | GENERIC_WRITE);
  if (!device.valid()) return GetLastError();
  BYTE version[24];
  if (DWORD code = smart_version(device.get(), version); code != ERROR_SUCCESS) return code;
  BYTE in[SMART_INPUT_SIZE + 1] = {};
  in[10] = 0xEC;  // the command register only
  BYTE out[SMART_OUTPUT_SIZE] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(device.get(), SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out, &returned, nullptr))
    return GetLastError();
  serial = identify_serial(out + IDENTIFY_SERIAL_AT);
  return ERROR_SUCCESS;
}

DWORD read_disk_serial_scsi(DWORD n, std::string& serial) {
  serial.clear();
  device_handle device(L"\\\\.\\Scsi" + std::to_wstring(n) + L":", GENERIC_READ | GENERIC_WRITE);
  if (!device.valid()) return GetLastError();
  DWORD code = ERROR_NOT_FOUND;
  // Tries both targets and stops at the first that answers. When neither does, the error of the
  // second is returned.
  for (BYTE target = 0; target < 2; ++target) {
    // SRB_IO_CONTROL (28 bytes), then SENDCMDINPARAMS.
    BYTE in[60] = {};
    // The header length and the size of the data area after it: 28 + 528 makes the 556 bytes of
    // the output buffer, and the input is 28 + 32 = 60.
    const DWORD header_length = 28, timeout = 5000, control_code = 0x1B0501, length = 528;
    std::memcpy(in, &header_length, 4);
    // The signature field is exactly 8 bytes wide, so the terminator isn't copied.
    std::memcpy(in + 4, "SCSIDISK", 8);
    std::memcpy(in + 12, &timeout, 4);
    std::memcpy(in + 16, &control_code, 4);
    std::memcpy(in + 24, &length, 4);
    in[28 + 10] = 0xEC;
    in[28 + 12] = target;
    BYTE out[556] = {};
    DWORD returned = 0;
    if (DeviceIoControl(device.get(), IOCTL_SCSI_MINIPORT, in, sizeof in, out, sizeof out, &returned, nullptr)) {
      // The miniport header comes first here, so the serial lies at 28 + 36 = 64.
      serial = identify_serial(out + 64);
      return ERROR_SUCCESS;
    }
    code = GetLastError();
  }
  return code;
}

// Walks the structures of a raw SMBIOS block: an 8-byte header with the version and table length,
// then the table. Bad input or an old version comes back in read_status with the serials left
// empty.
HardwareSerials parse_smbios_serials(const BYTE* raw, std::size_t size) {
  HardwareSerials serials;
  if (raw == nullptr || size < 8) {
    serials.read_status = ERROR_NOT_FOUND;
    return serials;
  }
  const BYTE major = raw[1];
  const BYTE minor = raw[2];
  DWORD length = 0;
  std::memcpy(&length, raw + 4, 4);
  if (major < 2) {
    serials.read_status = ERROR_SMBIOS_VERSION_TOO_OLD;
    return serials;
  }
  // The table with 1024 zero bytes after it, which end any string it leaves open.
  // Held in 32 bits as the length that bounds it, which shows g++ 12 (with UBSan)
  // the copy's bound: it warned of one beyond any object.
  const DWORD table_size = static_cast<DWORD>(std::min<std::size_t>(length, size - 8));
  std::vector<BYTE> table(std::size_t{table_size} + 1024, 0);
  std::memcpy(table.data(), raw + 8, table_size);

  bool seen[256] = {};
  int memory_devices = 0;
  std::size_t at = 0;
  // Both conditions are needed: the subtraction is unsigned and wraps to a huge value once at has
  // passed the end, and the second test catches that.
  while (table_size - at >= 4 && at < table_size) {
    const BYTE type = table[at];
    const BYTE formatted = table[at + 1];
    const BYTE* s = &table[at];
    // The string set: numbered from 1, ended by an empty string.
    std::vector<std::string> strings;
    // The strings start right after the formatted area. That area is at most 255 bytes long, so p
    // stays within the 1024 zero bytes even for the last structure.
    std::size_t p = at + formatted;
    // A structure without strings still ends in two zero bytes, which are skipped together.
    if (table[p] == 0 && table[p + 1] == 0) {
      p += 2;
    } else {
      while (p < table.size() && table[p] != 0) {
        const std::size_t start = p;
        while (p < table.size() && table[p] != 0) ++p;
        strings.emplace_back(reinterpret_cast<const char*>(&table[start]), p - start);
        ++p;
      }
      // Steps over the empty string that ends the set. For "ABC", "DE" and the end mark, p moves
      // on by 4 + 3 + 1 = 8 bytes to the next structure.
      ++p;
    }
    // A string field holds a number, not text: 1 is the first string of the set and 0 means none.
    // Numbers beyond the set also give an empty text.
    auto text = [&](std::size_t offset) -> std::string {
      const BYTE number = s[offset];
      if (number == 0 || number > strings.size()) return {};
      return trimmed(strings[number - 1]);
    };
    // The first structure of a type supplies the values and later ones are ignored, except for
    // memory devices, which are all collected up to the limit.
    const bool first = !seen[type];
    seen[type] = true;
    if (type == 1 && first) {
      serials.SystemInformationSN = text(7);
      // The version checks keep fields that the table's SMBIOS version doesn't define yet from
      // being read.
      if (at_least(major, minor, 2, 1)) std::memcpy(serials.SystemUUID, s + 8, 16);
    } else if (type == 2 && first) {
      serials.BoardInformationSN = text(7);
      serials.BoardInformationTAG = text(8);
    } else if (type == 3 && first) {
      serials.EnclosureInformatonSN = text(7);
      serials.EnclosureInformatonTAG = text(8);
    } else if (type == 4 && first) {
      std::memcpy(serials.ProcessorID, s + 8, 8);
      if (at_least(major, minor, 2, 3)) {
        serials.ProcessorSN = text(32);
        serials.ProcessorTAG = text(33);
      }
    } else if (type == 22 && first && at_least(major, minor, 2, 1)) {
      serials.BatterySN = text(7);
    } else if (type == 39 && first && at_least(major, minor, 2, 3)) {
      serials.PowerSupplyPN = text(10);
      serials.PowerSupplySN = text(8);
      serials.PowerSupplyTAG = text(9);
    } else if (type == 17 && memory_devices < 255 && at_least(major, minor, 2, 3)) {
      ++memory_devices;
      // The values of the modules are appended in table order without separators, so adding,
      // removing or reordering modules changes the firmware half of the pair.
      serials.MemoryPN += text(26);
      serials.MemorySN += text(24);
      serials.MemoryTAG += text(25);
    }
    at = p;
  }
  // Zero is set just on this path, and GetHardwareId takes it as the sign that the UUID and
  // processor ID may be hashed.
  serials.read_status = 0;
  return serials;
}

HardwareSerials read_smbios_serials() {
  HardwareSerials serials;
  using firmware_table_fn = UINT (*)(DWORD, DWORD, PVOID, DWORD);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  // Looked up at run time, so a system without this function gives a status instead of a program
  // that can't start.
  const auto get_table =
      kernel32 ? reinterpret_cast<firmware_table_fn>(GetProcAddress(kernel32, "GetSystemFirmwareTable")) : nullptr;
  if (get_table == nullptr) {
    serials.read_status = ERROR_NOT_FOUND;
    return serials;
  }
  constexpr DWORD rsmb = 0x52534D42;
  // A call without a buffer returns the size needed; 0 means that the table can't be read.
  const UINT size = get_table(rsmb, 0, nullptr, 0);
  if (size == 0) {
    serials.read_status = ERROR_NOT_FOUND;
    return serials;
  }
  std::vector<BYTE> raw;
  try {
    raw.assign(static_cast<std::size_t>(size) + 1024, 0);
  } catch (const std::bad_alloc&) {
    serials.read_status = ERROR_NOT_ENOUGH_MEMORY;
    return serials;
  }
  const UINT read = get_table(rsmb, 0, raw.data(), size);
  // A result larger than the buffer is the size now needed, with nothing usable copied, so it
  // counts as a failure like 0.
  if (read == 0 || read > size) {
    serials.read_status = ERROR_NOT_FOUND;
    return serials;
  }
  return parse_smbios_serials(raw.data(), read);
}

// Fills either result, or both; a null pointer skips that one. The return value is always 0, so it
// doesn't tell whether any serial was found. The lock is held during the device queries, so other
// callers wait for the first computation.
DWORD GetHardwareId(BYTE* id, BYTE* pair) {
  state_lock guard;
  if (!state->computed) {
    const DWORD n = get_system_disk_number();
    DiskSerials disks;
    // The return codes aren't needed: a reader that fails leaves its serial empty, and the
    // majority choice skips empty ones.
    read_disk_serial_storage_property(n, disks.DiskSN1);
    read_disk_serial_smart(n, disks.DiskSN2);
    read_disk_serial_smart_plain(n, disks.DiskSN3);
    read_disk_serial_scsi(n, disks.DiskSN4);
    disks.DiskMajoritySN = pick_majority_serial(disks);
    const HardwareSerials smbios = read_smbios_serials();

    // The disk digest fills the first 16 bytes and the firmware digest the rest. A half without
    // data stays zero instead of holding the MD5 of nothing.
    BYTE digests[32] = {};
    md5_stream a;
    a.add(disks.DiskMajoritySN);
    if (a.added()) a.finish(digests);
    md5_stream b;
    // The order of this list is part of the identifier; moving an entry would give the same
    // machine a different one.
    for (const std::string* text :
         {&smbios.SystemInformationSN, &smbios.BoardInformationSN, &smbios.BoardInformationTAG,
          &smbios.EnclosureInformatonSN, &smbios.EnclosureInformatonTAG, &smbios.ProcessorSN, &smbios.ProcessorTAG,
          &smbios.MemoryPN, &smbios.MemorySN, &smbios.MemoryTAG, &smbios.BatterySN, &smbios.PowerSupplyPN,
          &smbios.PowerSupplySN, &smbios.PowerSupplyTAG})
      b.add(*text);
    // These are raw bytes, so even zeros are hashed and mark the stream as used. After a
    // successful table read the result is therefore always kept.
    if (smbios.read_status == 0) {
      b.add(smbios.SystemUUID, sizeof smbios.SystemUUID);
      b.add(smbios.ProcessorID, sizeof smbios.ProcessorID);
    }
    if (b.added()) b.finish(digests + 16);
    md5_stream whole;
    whole.add(digests, sizeof digests);
    whole.finish(state->id);
    std::memcpy(state->pair, digests, sizeof digests);
    // Without any serial number the next call looks again.
    state->computed = a.added() || b.added();
  }
  if (id) std::memcpy(id, state->id, 16);
  if (pair) std::memcpy(pair, state->pair, 32);
  return 0;
}

// Writes the 32 bytes of the pair as 64 uppercase hex digits, high half first, so 0x3F becomes
// "3F". The first 32 digits belong to the disk and the last 32 to the firmware data.
std::wstring hardware_id_text() {
  BYTE pair[32];
  GetHardwareId(nullptr, pair);
  static constexpr wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring text;
  text.reserve(64);
  for (BYTE byte : pair) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace kvn::systools
