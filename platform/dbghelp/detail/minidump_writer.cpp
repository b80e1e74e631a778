#include "platform/dbghelp/detail/minidump_writer.h"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "platform/base/detail/proc_files.h"
#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/dbghelp/detail/target_process.h"
#include "platform/system/memory.h"
#include "platform/system/system_info.h"

namespace kvn::platform::detail {

namespace {

constexpr std::uint64_t page_size = 4096;
constexpr std::uint64_t max_stack_bytes = 8u << 20;
constexpr std::uint64_t max_region_bytes = 1ull << 30;  // larger regions are reservations (sanitizer shadows)
constexpr std::size_t max_referenced_ranges = 4096;
constexpr std::uint64_t referenced_window = 256;
constexpr std::size_t directory_capacity = 20;
constexpr ULONG32 cv_signature_rsds = 0x53445352;  // "RSDS"

// The file, written from offset 0 by appending.
class dump_file {
 public:
  explicit dump_file(int fd) : fd_(fd) {}
  std::uint64_t position() const { return position_; }
  DWORD error() const { return error_; }

  std::uint64_t append(const void* data, std::size_t size) {
    const std::uint64_t at = position_;
    write_at(at, data, size);
    position_ += size;
    return at;
  }
  template <typename T>
  std::uint64_t append_value(const T& value) {
    return append(&value, sizeof value);
  }
  void align(std::size_t to) {
    static const std::uint8_t zeros[16] = {};
    const std::size_t pad = (to - position_ % to) % to;
    if (pad != 0) append(zeros, pad);
  }
  void skip(std::size_t size) { position_ += size; }
  void write_at(std::uint64_t at, const void* data, std::size_t size) {
    if (error_ != ERROR_SUCCESS) return;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? win32_error_from_errno(errno) : ERROR_WRITE_FAULT;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::uint64_t position_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

RVA rva32(std::uint64_t position) { return position > 0xFFFFFFFFull ? 0 : static_cast<RVA>(position); }

// A MINIDUMP_STRING: byte length, UTF-16 units, terminator.
RVA append_string(dump_file& file, std::wstring_view text) {
  file.align(4);
  const std::string bytes = to_utf16le_bytes(text);
  const ULONG32 length = static_cast<ULONG32>(bytes.size());
  const std::uint64_t at = file.append_value(length);
  file.append(bytes.data(), bytes.size());
  const std::uint16_t terminator = 0;
  file.append_value(terminator);
  return rva32(at);
}

struct range {
  std::uint64_t start;
  std::uint64_t end;
};

const map_region* region_of(const std::vector<map_region>& regions, std::uint64_t address) {
  auto it = std::upper_bound(regions.begin(), regions.end(), address,
                             [](std::uint64_t a, const map_region& r) { return a < r.start; });
  if (it == regions.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

bool is_file_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Regions whose reading could have effects or that are not memory of the process.
bool never_read(const map_region& r) {
  if (r.path == "[vvar]" || r.path == "[vvar_vclock]" || r.path == "[vsyscall]") return true;
  if (r.path.rfind("/dev/", 0) == 0 && r.path.rfind("/dev/shm/", 0) != 0 && r.path != "/dev/zero") return true;
  return r.end - r.start > max_region_bytes;
}

struct module_info {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  std::string path;  // host path, or "[vdso]"
  std::uint64_t inode = 0;
  std::vector<std::uint8_t> build_id;
  std::uint64_t last_region_end = 0;
};

// The GNU build id of an ELF image mapped at `base`.
std::vector<std::uint8_t> build_id_of(pid_t pid, std::uint64_t base) {
  Elf64_Ehdr header{};
  if (read_process_memory(pid, base, &header, sizeof header) != sizeof header) return {};
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256) return {};
  std::vector<Elf64_Phdr> program(header.e_phnum);
  const std::size_t bytes = program.size() * sizeof(Elf64_Phdr);
  if (read_process_memory(pid, base + header.e_phoff, program.data(), bytes) != bytes) return {};
  std::uint64_t first_load = ~0ull;
  for (const auto& p : program)
    if (p.p_type == PT_LOAD) first_load = std::min<std::uint64_t>(first_load, p.p_vaddr & ~(page_size - 1));
  if (first_load == ~0ull) return {};
  const std::uint64_t bias = base - first_load;
  for (const auto& p : program) {
    if (p.p_type != PT_NOTE || p.p_memsz == 0 || p.p_memsz > 65536) continue;
    std::vector<std::uint8_t> notes(p.p_memsz);
    if (read_process_memory(pid, bias + p.p_vaddr, notes.data(), notes.size()) != notes.size()) continue;
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      const std::size_t desc_at = name_at + ((note.n_namesz + 3) & ~3u);
      const std::size_t next = desc_at + ((note.n_descsz + 3) & ~3u);
      if (next > notes.size()) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0)
        return {notes.begin() + static_cast<std::ptrdiff_t>(desc_at),
                notes.begin() + static_cast<std::ptrdiff_t>(desc_at + note.n_descsz)};
      at = next;
    }
  }
  return {};
}

// The process's ELF images: each file mapped from offset 0 with an ELF header, with
// the later mappings of the same file; the main image first.
std::vector<module_info> modules_of(pid_t pid, const std::vector<map_region>& regions) {
  std::vector<module_info> modules;
  for (const map_region& r : regions) {
    const bool image_file = is_file_path(r.path) || r.path == "[vdso]";
    if (!image_file) continue;
    module_info* owner = nullptr;
    for (auto& m : modules)
      if (m.path == r.path && m.inode == r.inode) owner = &m;
    if (r.offset == 0 && r.readable) {
      char magic[4] = {};
      if (read_process_memory(pid, r.start, magic, 4) == 4 && std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
        module_info m;
        m.base = r.start;
        m.end = r.end;
        m.path = r.path;
        m.inode = r.inode;
        m.build_id = build_id_of(pid, r.start);
        modules.push_back(std::move(m));
        continue;
      }
    }
    if (owner != nullptr && r.start >= owner->base) owner->end = std::max(owner->end, r.end);
  }
  // The main image first, as a loader lists it.
  std::string exe;
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n > 0) exe.assign(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  std::stable_partition(modules.begin(), modules.end(), [&](const module_info& m) { return m.path == exe; });
  return modules;
}

std::wstring module_name(const module_info& m, const std::string& machine_root) {
  if (m.path == "[vdso]") return L"linux-vdso.so.1";
  return path_mapper::to_windows_under(machine_root, m.path);
}

DWORD protect_of(const map_region& r) {
  if (!r.readable && !r.writable && !r.executable) return PAGE_NOACCESS;
  if (r.executable) return r.writable ? PAGE_EXECUTE_READWRITE : (r.readable ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  return r.writable ? PAGE_READWRITE : PAGE_READONLY;
}

struct thread_record {
  pid_t tid = 0;
  CONTEXT context{};
  bool has_context = false;
  std::uint64_t teb = 0;
  range stack{0, 0};
};

range stack_range(const std::vector<map_region>& regions, std::uint64_t rsp) {
  // The red zone below the stack pointer holds live data too.
  const std::uint64_t low = rsp >= 128 ? rsp - 128 : 0;
  const map_region* r = region_of(regions, rsp);
  if (r == nullptr || !r->readable) r = region_of(regions, low);
  if (r == nullptr || !r->readable) {
    // A stack overflow: the pointer lies in the guard area just below the stack.
    auto above = std::upper_bound(regions.begin(), regions.end(), rsp,
                                  [](std::uint64_t a, const map_region& m) { return a < m.start; });
    if (above == regions.end() || !above->readable || above->start - rsp > 64 * 1024) return {0, 0};
    r = &*above;
  }
  const std::uint64_t start = std::max(r->start, low & ~static_cast<std::uint64_t>(15));
  const std::uint64_t end = std::min(r->end, start + max_stack_bytes);
  return {start, end};
}

std::vector<range> merged(std::vector<range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const range& a, const range& b) { return a.start < b.start; });
  std::vector<range> out;
  for (const range& r : ranges) {
    if (r.end <= r.start) continue;
    if (!out.empty() && r.start <= out.back().end)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

// Clamps [start, end) to the readable region holding `address`.
void add_clamped(std::vector<range>& out, const std::vector<map_region>& regions, std::uint64_t address,
                 std::uint64_t before, std::uint64_t after) {
  const map_region* r = region_of(regions, address);
  if (r == nullptr || !r->readable || never_read(*r)) return;
  const std::uint64_t start = std::max(r->start, address >= before ? address - before : 0);
  const std::uint64_t end = std::min(r->end, address + after);
  out.push_back({start, end});
}

// Memory that the stacks point into (heap objects of locals and arguments).
void add_referenced(std::vector<range>& out, pid_t pid, const std::vector<map_region>& regions,
                    const std::vector<thread_record>& threads) {
  std::size_t added = 0;
  for (const thread_record& t : threads) {
    const std::uint64_t size = t.stack.end - t.stack.start;
    if (size == 0) continue;
    std::vector<std::uint64_t> words(size / 8);
    read_process_memory_filled(pid, t.stack.start, words.data(), words.size() * 8);
    for (std::uint64_t value : words) {
      if (added >= max_referenced_ranges) return;
      if (value < 0x10000 || (value >= t.stack.start && value < t.stack.end)) continue;
      const map_region* r = region_of(regions, value);
      if (r == nullptr || !r->readable || !r->writable || r->shared || never_read(*r)) continue;
      add_clamped(out, regions, value, referenced_window, referenced_window);
      ++added;
    }
  }
}

// Writes the ranges' bytes: the descriptors, each pointing at its data.
std::vector<MINIDUMP_MEMORY_DESCRIPTOR> append_memory(dump_file& file, pid_t pid, const std::vector<range>& ranges) {
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> descriptors;
  std::vector<std::uint8_t> chunk;
  for (const range& r : ranges) {
    MINIDUMP_MEMORY_DESCRIPTOR d{};
    d.StartOfMemoryRange = r.start;
    const std::uint64_t size = std::min<std::uint64_t>(r.end - r.start, 0xFFFFFFFFull & ~(page_size - 1));
    d.Memory.DataSize = static_cast<ULONG32>(size);
    d.Memory.Rva = rva32(file.position());
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, 1u << 20));
      chunk.resize(part);
      read_process_memory_filled(pid, r.start + done, chunk.data(), part);
      file.append(chunk.data(), part);
      done += part;
    }
    descriptors.push_back(d);
  }
  return descriptors;
}

// /proc/<pid>/task/<tid>/stat: user and kernel ticks, start ticks after boot.
struct task_times {
  std::uint64_t user = 0, kernel = 0, start = 0;
};
task_times times_of(pid_t pid, pid_t tid) {
  task_times times;
  const std::string leaf = tid == 0 ? std::string("stat") : "task/" + std::to_string(tid) + "/stat";
  const auto text = read_proc_file(pid, leaf.c_str());
  if (!text) return times;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return times;
  std::istringstream fields(text->substr(close + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) times.user = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 15) times.kernel = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 22) {
      times.start = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  return times;
}

std::uint64_t boot_seconds() {
  const auto text = read_small_file("/proc/stat");
  if (!text) return 0;
  const auto at = text->find("\nbtime ");
  return at == std::string::npos ? 0 : std::strtoull(text->c_str() + at + 7, nullptr, 10);
}

constexpr std::uint64_t filetime_of_unix_epoch = 116444736000000000ull;

RVA write_system_info(dump_file& file) {
  MINIDUMP_SYSTEM_INFO info{};
  info.ProcessorArchitecture = native_processor_architecture();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
    info.Cpu.X86CpuInfo.VendorId[0] = ebx;
    info.Cpu.X86CpuInfo.VendorId[1] = edx;
    info.Cpu.X86CpuInfo.VendorId[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    unsigned family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF;
    if (family == 0xF) family += (eax >> 20) & 0xFF;
    if (family >= 6) model += ((eax >> 16) & 0xF) << 4;
    info.ProcessorLevel = static_cast<USHORT>(family);
    info.ProcessorRevision = static_cast<USHORT>((model << 8) | (eax & 0xF));
    info.Cpu.X86CpuInfo.VersionInformation = eax;
    info.Cpu.X86CpuInfo.FeatureInformation = edx;
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) info.Cpu.X86CpuInfo.AMDExtendedCpuFeatures = edx;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  info.NumberOfProcessors = static_cast<UCHAR>(std::clamp<long>(processors, 1, 255));
  const os_facts& os = machine_os_facts();
  info.ProductType = os.product_type;
  info.MajorVersion = os.major;
  info.MinorVersion = os.minor;
  info.BuildNumber = os.build;
  info.PlatformId = os.platform_id;
  info.SuiteMask = os.suite_mask;
  info.CSDVersionRva = append_string(file, os.csd_version);
  file.align(4);
  return rva32(file.append_value(info));
}

MINIDUMP_LOCATION_DESCRIPTOR write_misc_info(dump_file& file, pid_t pid) {
  MINIDUMP_MISC_INFO_2 misc{};
  misc.SizeOfInfo = sizeof misc;
  misc.Flags1 = MINIDUMP_MISC1_PROCESS_ID | MINIDUMP_MISC1_PROCESS_TIMES;
  misc.ProcessId = static_cast<ULONG32>(pid);
  const task_times times = times_of(pid, 0);
  const long ticks = std::max(1L, sysconf(_SC_CLK_TCK));
  misc.ProcessCreateTime = static_cast<ULONG32>(boot_seconds() + times.start / static_cast<std::uint64_t>(ticks));
  misc.ProcessUserTime = static_cast<ULONG32>(times.user / static_cast<std::uint64_t>(ticks));
  misc.ProcessKernelTime = static_cast<ULONG32>(times.kernel / static_cast<std::uint64_t>(ticks));
  file.align(4);
  return {sizeof misc, rva32(file.append_value(misc))};
}

MINIDUMP_LOCATION_DESCRIPTOR write_thread_info(dump_file& file, pid_t pid, const std::vector<thread_record>& threads) {
  const long ticks = std::max(1L, sysconf(_SC_CLK_TCK));
  const std::uint64_t per_tick = 10000000ull / static_cast<std::uint64_t>(ticks);
  const std::uint64_t boot = boot_seconds();
  file.align(8);
  MINIDUMP_THREAD_INFO_LIST list{sizeof(MINIDUMP_THREAD_INFO_LIST), sizeof(MINIDUMP_THREAD_INFO),
                                 static_cast<ULONG>(threads.size())};
  const std::uint64_t at = file.append_value(list);
  for (const thread_record& t : threads) {
    MINIDUMP_THREAD_INFO info{};
    info.ThreadId = static_cast<ULONG32>(t.tid);
    info.ExitStatus = 259;  // still active
    const task_times times = times_of(pid, t.tid);
    info.CreateTime = filetime_of_unix_epoch + boot * 10000000ull + times.start * per_tick;
    info.UserTime = times.user * per_tick;
    info.KernelTime = times.kernel * per_tick;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(t.tid, sizeof set, &set) == 0)
      for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) info.Affinity |= 1ull << cpu;
    file.append_value(info);
  }
  return {static_cast<ULONG32>(file.position() - at), rva32(at)};
}

MINIDUMP_LOCATION_DESCRIPTOR write_memory_info(dump_file& file, const std::vector<map_region>& regions,
                                               const std::vector<module_info>& modules) {
  file.align(8);
  MINIDUMP_MEMORY_INFO_LIST list{sizeof(MINIDUMP_MEMORY_INFO_LIST), sizeof(MINIDUMP_MEMORY_INFO), regions.size()};
  const std::uint64_t at = file.append_value(list);
  for (const map_region& r : regions) {
    MINIDUMP_MEMORY_INFO info{};
    info.BaseAddress = r.start;
    info.AllocationBase = r.start;
    info.RegionSize = r.end - r.start;
    const bool reserved = !r.readable && !r.writable && !r.executable && !is_file_path(r.path);
    info.State = reserved ? MEM_RESERVE : MEM_COMMIT;
    info.Protect = reserved ? 0 : protect_of(r);
    info.AllocationProtect = protect_of(r);
    info.Type = MEM_PRIVATE;
    for (const module_info& m : modules)
      if (r.start >= m.base && r.start < m.end && (r.path == m.path)) {
        info.Type = MEM_IMAGE;
        info.AllocationBase = m.base;
      }
    if (info.Type != MEM_IMAGE && (r.shared || is_file_path(r.path))) info.Type = MEM_MAPPED;
    file.append_value(info);
  }
  return {static_cast<ULONG32>(file.position() - at), rva32(at)};
}

MINIDUMP_LOCATION_DESCRIPTOR write_handle_data(dump_file& file, pid_t pid, const std::string& machine_root) {
  struct entry {
    int fd;
    std::string target;
  };
  std::vector<entry> entries;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char buffer[4096];
      const std::string link = folder + "/" + e->d_name;
      const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
      entries.push_back({std::atoi(e->d_name), n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : ""});
    }
    closedir(dir);
  }
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.fd < b.fd; });
  const RVA file_type = append_string(file, L"File");
  const RVA event_type = append_string(file, L"Event");
  std::vector<MINIDUMP_HANDLE_DESCRIPTOR> descriptors;
  for (const entry& e : entries) {
    MINIDUMP_HANDLE_DESCRIPTOR d{};
    d.Handle = static_cast<ULONG64>(e.fd);
    d.TypeNameRva = e.target == "anon_inode:[eventfd]" ? event_type : file_type;
    const std::wstring name = is_file_path(e.target) ? path_mapper::to_windows_under(machine_root, e.target)
                                                     : from_utf8(e.target);
    d.ObjectNameRva = append_string(file, name);
    d.HandleCount = 1;
    d.PointerCount = 1;
    descriptors.push_back(d);
  }
  file.align(8);
  MINIDUMP_HANDLE_DATA_STREAM header{sizeof(MINIDUMP_HANDLE_DATA_STREAM), sizeof(MINIDUMP_HANDLE_DESCRIPTOR),
                                     static_cast<ULONG32>(descriptors.size()), 0};
  const std::uint64_t at = file.append_value(header);
  if (!descriptors.empty()) file.append(descriptors.data(), descriptors.size() * sizeof(MINIDUMP_HANDLE_DESCRIPTOR));
  return {static_cast<ULONG32>(file.position() - at), rva32(at)};
}

}  // namespace

DWORD write_minidump(const minidump_request& request) {
  const pid_t pid = request.pid;
  const DWORD type = request.type;
  // Every thread stays stopped until the dump is written.
  const stopped_threads stopped(pid);
  if (stopped.error() != ERROR_SUCCESS) return stopped.error();
  const std::vector<map_region> regions = read_memory_map(pid);
  if (regions.empty()) return ERROR_ACCESS_DENIED;
  const std::vector<module_info> modules = modules_of(pid, regions);

  std::vector<thread_record> threads;
  for (const auto& t : stopped.threads()) {
    thread_record record;
    record.tid = t.tid;
    record.has_context = t.stopped;
    record.context = t.context;
    record.teb = t.fs_base;
    if (request.exception && static_cast<DWORD>(t.tid) == request.exception->thread_id) {
      // The faulting thread is shown as it was at the exception, not inside its handler.
      record.context = request.exception->context;
      record.has_context = true;
    }
    if (record.has_context) record.stack = stack_range(regions, record.context.Rsp);
    threads.push_back(record);
  }

  // Memory the dump type asks for, beyond the stacks.
  std::vector<range> wanted;
  for (const thread_record& t : threads) wanted.push_back(t.stack);
  if (type & MiniDumpWithDataSegs) {
    for (const module_info& m : modules)
      for (std::size_t i = 0; i < regions.size(); ++i) {
        const map_region& r = regions[i];
        if (r.start < m.base || r.start >= m.end || r.path != m.path || !r.writable || !r.readable) continue;
        wanted.push_back({r.start, r.end});
        // The zero-filled data right after the image's last mapping.
        if (i + 1 < regions.size() && regions[i + 1].start == r.end && regions[i + 1].path.empty() &&
            regions[i + 1].writable && !never_read(regions[i + 1]))
          wanted.push_back({regions[i + 1].start, regions[i + 1].end});
      }
  }
  if (type & MiniDumpWithPrivateReadWriteMemory)
    for (const map_region& r : regions)
      if (r.readable && r.writable && !r.shared && !is_file_path(r.path) && !never_read(r)) wanted.push_back({r.start, r.end});
  if (type & MiniDumpWithProcessThreadData)
    for (const thread_record& t : threads)
      if (t.teb != 0) add_clamped(wanted, regions, t.teb, page_size, page_size);
  if (type & MiniDumpWithIndirectlyReferencedMemory) add_referenced(wanted, pid, regions, threads);
  if (request.exception) {
    // The code around the faulting instruction.
    add_clamped(wanted, regions, request.exception->context.Rip, 128, 128);
  }
  const std::vector<range> memory = merged(wanted);

  dump_file file(request.fd);
  std::vector<MINIDUMP_DIRECTORY> directory;
  auto add_stream = [&](ULONG32 stream_type, MINIDUMP_LOCATION_DESCRIPTOR where) {
    directory.push_back({stream_type, where});
  };
  const std::size_t capacity = directory_capacity + request.user_streams.size();
  file.skip(sizeof(MINIDUMP_HEADER) + capacity * sizeof(MINIDUMP_DIRECTORY));

  // Memory first: the stacks' descriptors in the thread list point into it.
  const std::vector<MINIDUMP_MEMORY_DESCRIPTOR> memory_descriptors = append_memory(file, pid, memory);
  auto data_rva_of = [&](const range& r) -> MINIDUMP_LOCATION_DESCRIPTOR {
    for (const auto& d : memory_descriptors)
      if (r.start >= d.StartOfMemoryRange && r.end <= d.StartOfMemoryRange + d.Memory.DataSize)
        return {static_cast<ULONG32>(r.end - r.start),
                d.Memory.Rva + static_cast<RVA>(r.start - d.StartOfMemoryRange)};
    return {0, 0};
  };

  // Thread list, with each context.
  std::vector<MINIDUMP_THREAD> entries;
  RVA exception_context_rva = 0;
  for (const thread_record& t : threads) {
    MINIDUMP_THREAD entry{};
    entry.ThreadId = static_cast<ULONG32>(t.tid);
    entry.PriorityClass = 0x20;  // normal
    entry.Teb = t.teb;
    entry.Stack.StartOfMemoryRange = t.stack.start;
    entry.Stack.Memory = data_rva_of(t.stack);
    file.align(16);
    CONTEXT context = t.context;
    const RVA context_rva = rva32(file.append_value(context));
    entry.ThreadContext = {sizeof(CONTEXT), context_rva};
    if (request.exception && static_cast<DWORD>(t.tid) == request.exception->thread_id) exception_context_rva = context_rva;
    entries.push_back(entry);
  }
  {
    file.align(4);
    const ULONG32 count = static_cast<ULONG32>(entries.size());
    const std::uint64_t at = file.append_value(count);
    if (!entries.empty()) file.append(entries.data(), entries.size() * sizeof(MINIDUMP_THREAD));
    add_stream(ThreadListStream, {static_cast<ULONG32>(file.position() - at), rva32(at)});
  }

  // Module list.
  {
    std::vector<MINIDUMP_MODULE> list;
    for (const module_info& m : modules) {
      MINIDUMP_MODULE entry{};
      entry.BaseOfImage = m.base;
      entry.SizeOfImage = static_cast<ULONG32>(std::min<std::uint64_t>(m.end - m.base, 0xFFFFFFFFull));
      entry.VersionInfo.dwSignature = 0xFEEF04BD;
      entry.VersionInfo.dwStrucVersion = 0x00010000;
      const std::wstring name = module_name(m, request.machine_root);
      entry.ModuleNameRva = append_string(file, name);
      // A CodeView record: the build id as the signature, the file name as the program database.
      file.align(4);
      std::uint8_t guid[16] = {};
      std::memcpy(guid, m.build_id.data(), std::min<std::size_t>(m.build_id.size(), sizeof guid));
      const ULONG32 age = 0;
      const std::string file_name = m.path.substr(m.path.rfind('/') + 1);
      const std::uint64_t cv_at = file.append_value(cv_signature_rsds);
      file.append(guid, sizeof guid);
      file.append_value(age);
      file.append(file_name.c_str(), file_name.size() + 1);
      entry.CvRecord = {static_cast<ULONG32>(file.position() - cv_at), rva32(cv_at)};
      list.push_back(entry);
    }
    file.align(4);
    const ULONG32 count = static_cast<ULONG32>(list.size());
    const std::uint64_t at = file.append_value(count);
    if (!list.empty()) file.append(list.data(), list.size() * sizeof(MINIDUMP_MODULE));
    add_stream(ModuleListStream, {static_cast<ULONG32>(file.position() - at), rva32(at)});
  }

  // Memory list.
  {
    file.align(4);
    const ULONG32 count = static_cast<ULONG32>(memory_descriptors.size());
    const std::uint64_t at = file.append_value(count);
    if (!memory_descriptors.empty())
      file.append(memory_descriptors.data(), memory_descriptors.size() * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));
    add_stream(MemoryListStream, {static_cast<ULONG32>(file.position() - at), rva32(at)});
  }

  // Exception.
  if (request.exception) {
    const minidump_exception& e = *request.exception;
    if (exception_context_rva == 0) {
      // The thread is not among the process's threads (it ended): keep its context here.
      file.align(16);
      exception_context_rva = rva32(file.append_value(e.context));
    }
    MINIDUMP_EXCEPTION_STREAM stream{};
    stream.ThreadId = e.thread_id;
    stream.ExceptionRecord.ExceptionCode = e.record.ExceptionCode;
    stream.ExceptionRecord.ExceptionFlags = e.record.ExceptionFlags;
    stream.ExceptionRecord.ExceptionRecord = reinterpret_cast<std::uintptr_t>(e.record.ExceptionRecord);
    stream.ExceptionRecord.ExceptionAddress = reinterpret_cast<std::uintptr_t>(e.record.ExceptionAddress);
    stream.ExceptionRecord.NumberParameters = std::min<DWORD>(e.record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
    for (DWORD i = 0; i < stream.ExceptionRecord.NumberParameters; ++i)
      stream.ExceptionRecord.ExceptionInformation[i] = e.record.ExceptionInformation[i];
    stream.ThreadContext = {sizeof(CONTEXT), exception_context_rva};
    file.align(8);
    add_stream(ExceptionStream, {sizeof stream, rva32(file.append_value(stream))});
  }

  add_stream(SystemInfoStream, {sizeof(MINIDUMP_SYSTEM_INFO), write_system_info(file)});
  add_stream(MiscInfoStream, write_misc_info(file, pid));
  if (type & MiniDumpWithThreadInfo) add_stream(ThreadInfoListStream, write_thread_info(file, pid, threads));
  if (type & MiniDumpWithFullMemoryInfo) add_stream(MemoryInfoListStream, write_memory_info(file, regions, modules));
  if (type & MiniDumpWithHandleData) add_stream(HandleDataStream, write_handle_data(file, pid, request.machine_root));
  if (type & MiniDumpWithUnloadedModules) {
    file.align(4);
    const MINIDUMP_UNLOADED_MODULE_LIST list{sizeof(MINIDUMP_UNLOADED_MODULE_LIST), 24, 0};
    add_stream(UnloadedModuleListStream, {sizeof list, rva32(file.append_value(list))});
  }
  if (type & MiniDumpWithTokenInformation) {
    file.align(4);
    const MINIDUMP_TOKEN_INFO_LIST list{sizeof(MINIDUMP_TOKEN_INFO_LIST), 0, sizeof(MINIDUMP_TOKEN_INFO_LIST), 16};
    add_stream(TokenStream, {sizeof list, rva32(file.append_value(list))});
  }
  for (const minidump_user_stream& s : request.user_streams) {
    file.align(4);
    const std::uint64_t at = file.append(s.data.data(), s.data.size());
    add_stream(s.type, {static_cast<ULONG32>(s.data.size()), rva32(at)});
  }

  // Full memory last: 64-bit offsets, so everything with 32-bit ones stays in front.
  if (type & MiniDumpWithFullMemory) {
    std::vector<range> all;
    for (const map_region& r : regions)
      if (r.readable && !never_read(r)) all.push_back({r.start, r.end});
    all = merged(all);
    file.align(8);
    const ULONG64 count = all.size();
    const std::uint64_t at = file.append_value(count);
    const std::uint64_t base_at = file.position();
    file.skip(sizeof(RVA64));
    std::vector<MINIDUMP_MEMORY_DESCRIPTOR64> descriptors;
    for (const range& r : all) descriptors.push_back({r.start, r.end - r.start});
    if (!descriptors.empty())
      file.append(descriptors.data(), descriptors.size() * sizeof(MINIDUMP_MEMORY_DESCRIPTOR64));
    const RVA64 base = file.position();
    file.write_at(base_at, &base, sizeof base);
    add_stream(Memory64ListStream, {static_cast<ULONG32>(file.position() - at), rva32(at)});
    std::vector<std::uint8_t> chunk;
    for (const range& r : all)
      for (std::uint64_t done = 0; done < r.end - r.start;) {
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(r.end - r.start - done, 1u << 20));
        chunk.resize(part);
        read_process_memory_filled(pid, r.start + done, chunk.data(), part);
        file.append(chunk.data(), part);
        done += part;
      }
  }

  // The directory (unused entries stay zero) and the header.
  directory.resize(std::max(directory.size(), capacity), MINIDUMP_DIRECTORY{UnusedStream, {0, 0}});
  file.write_at(sizeof(MINIDUMP_HEADER), directory.data(), directory.size() * sizeof(MINIDUMP_DIRECTORY));
  MINIDUMP_HEADER header{};
  header.Signature = MINIDUMP_SIGNATURE;
  header.Version = MINIDUMP_VERSION;
  header.NumberOfStreams = static_cast<ULONG32>(directory.size());
  header.StreamDirectoryRva = sizeof(MINIDUMP_HEADER);
  header.TimeDateStamp = static_cast<ULONG32>(std::time(nullptr));
  header.Flags = type;
  file.write_at(0, &header, sizeof header);
  return file.error();
}

bool read_exception_of(pid_t pid, DWORD thread_id, std::uint64_t pointers_address, minidump_exception& out) {
  EXCEPTION_POINTERS pointers{};
  if (read_process_memory(pid, pointers_address, &pointers, sizeof pointers) != sizeof pointers) return false;
  out.thread_id = thread_id;
  out.record_address = reinterpret_cast<std::uintptr_t>(pointers.ExceptionRecord);
  if (read_process_memory(pid, out.record_address, &out.record, sizeof out.record) != sizeof out.record) return false;
  const auto context_address = reinterpret_cast<std::uintptr_t>(pointers.ContextRecord);
  return read_process_memory(pid, context_address, &out.context, sizeof out.context) == sizeof out.context;
}

bool read_user_streams_of(pid_t pid, std::uint64_t info_address, std::vector<minidump_user_stream>& out) {
  constexpr ULONG max_streams = 64;
  constexpr ULONG max_stream_bytes = 16u << 20;
  MINIDUMP_USER_STREAM_INFORMATION info{};
  if (read_process_memory(pid, info_address, &info, sizeof info) != sizeof info) return false;
  if (info.UserStreamCount > max_streams) return false;
  if (info.UserStreamCount == 0) return true;
  std::vector<MINIDUMP_USER_STREAM> array(info.UserStreamCount);
  const std::size_t bytes = array.size() * sizeof(MINIDUMP_USER_STREAM);
  if (read_process_memory(pid, reinterpret_cast<std::uintptr_t>(info.UserStreamArray), array.data(), bytes) != bytes)
    return false;
  for (const MINIDUMP_USER_STREAM& s : array) {
    if (s.BufferSize > max_stream_bytes) return false;
    minidump_user_stream stream;
    stream.type = s.Type;
    stream.data.resize(s.BufferSize);
    if (s.BufferSize != 0 &&
        read_process_memory(pid, reinterpret_cast<std::uintptr_t>(s.Buffer), stream.data.data(), s.BufferSize) !=
            s.BufferSize)
      return false;
    if (s.Type == CommentStreamW) {
      // The caller's wide text (WCHAR units) is UTF-16 in the file.
      std::wstring text(stream.data.size() / sizeof(wchar_t), L'\0');
      std::memcpy(text.data(), stream.data.data(), text.size() * sizeof(wchar_t));
      const std::string bytes = to_utf16le_bytes(text);
      stream.data.assign(bytes.begin(), bytes.end());
    }
    out.push_back(std::move(stream));
  }
  return true;
}

}  // namespace kvn::platform::detail
