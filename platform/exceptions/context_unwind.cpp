// Function entries and virtual unwinding from the .eh_frame call-frame information.
// Everything here reads memory only (no locks, no allocation), so it can run
// inside a fault handler.
#include "platform/exceptions/context_unwind.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// Filled in by _Unwind_Find_FDE through a pointer, so the order and types of the fields must match
// the unwinder's own structure.
struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};

}  // namespace

// The dynamic loader's registry of frame descriptions (the unwinder's own lookup).
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace {

constexpr std::uint8_t pe_omit = 0xFF;
constexpr int register_count = 17;  // DWARF numbers 0-15 and the return address (16)
constexpr int return_address_register = 16;
constexpr int max_remembered_states = 8;

// Decodes an unsigned LEB128 number, seven bits per byte with the lowest group first, and moves p
// past it. The bytes 0x90 0x01 give 0x10 + (1 << 7) = 144. Groups from bit 64 up are dropped, but
// their bytes are still consumed so that the next field is read from the right place.
std::uint64_t read_uleb(const std::uint8_t*& p) {
  std::uint64_t result = 0;
  int shift = 0;
  std::uint8_t byte;
  do {
    byte = *p++;
    if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  return result;
}

std::int64_t read_sleb(const std::uint8_t*& p) {
  std::int64_t result = 0;
  int shift = 0;
  std::uint8_t byte;
  do {
    byte = *p++;
    if (shift < 64) result |= static_cast<std::int64_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  // Bit 0x40 of the last byte is the sign. The single byte 0x78 gives 120 with shift 7, and OR-ing
  // in -128 makes it -8, the usual data alignment on x86-64.
  if (shift < 64 && (byte & 0x40) != 0) result |= -(std::int64_t{1} << shift);
  return result;
}

template <typename T>
T read_raw(const std::uint8_t*& p) {
  // Copied with memcpy because fields in these records need not be aligned for their type.
  T value;
  std::memcpy(&value, p, sizeof(T));
  p += sizeof(T);
  return value;
}

// Reads a pointer in one of the DWARF exception-header encodings.
std::uint64_t read_encoded(const std::uint8_t*& p, std::uint8_t encoding, const dwarf_eh_bases& bases,
                           bool value_only = false) {
  // An omitted value takes up no bytes, so p stays where it is.
  if (encoding == pe_omit) return 0;
  // Taken before the read moves p, because a pc-relative value counts from the address of its own
  // field. With encoding 0x1B, a field at 0x5000 holding -0x1000 yields 0x4000.
  const auto here = reinterpret_cast<std::uint64_t>(p);
  std::uint64_t value = 0;
  // The low four bits choose the stored format. The signed formats are widened through int64_t so
  // that adding a base can move the address downwards.
  switch (encoding & 0x0F) {
    case 0x00: value = read_raw<std::uint64_t>(p); break;
    case 0x01: value = read_uleb(p); break;
    case 0x02: value = read_raw<std::uint16_t>(p); break;
    case 0x03: value = read_raw<std::uint32_t>(p); break;
    case 0x04: value = read_raw<std::uint64_t>(p); break;
    case 0x09: value = static_cast<std::uint64_t>(read_sleb(p)); break;
    case 0x0A: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(read_raw<std::int16_t>(p))); break;
    case 0x0B: value = static_cast<std::uint64_t>(static_cast<std::int64_t>(read_raw<std::int32_t>(p))); break;
    case 0x0C: value = read_raw<std::uint64_t>(p); break;
    default: return 0;
  }
  // Zero means "no pointer" and must not have a base added to it. With value_only the plain number
  // is wanted, as for the length of a code range.
  if (value_only || value == 0) return value;
  switch (encoding & 0x70) {
    case 0x10: value += here; break;
    case 0x20: value += reinterpret_cast<std::uint64_t>(bases.tbase); break;
    case 0x30: value += reinterpret_cast<std::uint64_t>(bases.dbase); break;
    case 0x40: value += reinterpret_cast<std::uint64_t>(bases.func); break;
    default: break;
  }
  // The indirect bit means that the address computed so far is that of a slot holding the real
  // pointer, as is common for personality routines reached through the global offset table.
  if ((encoding & 0x80) != 0) value = *reinterpret_cast<const std::uint64_t*>(value);
  return value;
}

// One frame description with its common information, decoded.
struct frame_description {
  std::uint64_t pc_begin = 0;
  std::uint64_t pc_range = 0;
  std::uint64_t code_align = 1;
  std::int64_t data_align = 1;
  std::uint64_t return_register = return_address_register;
  std::uint64_t personality = 0;
  std::uint64_t lsda = 0;
  const std::uint8_t* cie_instructions = nullptr;
  const std::uint8_t* cie_end = nullptr;
  const std::uint8_t* fde_instructions = nullptr;
  const std::uint8_t* fde_end = nullptr;
  std::uint8_t fde_encoding = 0;
};

// Reads a length field; returns the end of the record (null for a 64-bit or empty record).
const std::uint8_t* record_end(const std::uint8_t*& p) {
  const std::uint32_t length = read_raw<std::uint32_t>(p);
  // Zero is the terminator of the section and 0xFFFFFFFF announces a 64-bit length; callers treat
  // null as "can't decode".
  if (length == 0 || length == 0xFFFFFFFF) return nullptr;
  return p + length;
}

// Decodes the frame description at fde_address and the common record it refers to. The common
// record comes first, since its augmentation tells how the description's own pointers are encoded.
// On false, out may be partly filled and must not be used.
bool decode(const void* fde_address, const dwarf_eh_bases& bases, frame_description& out) {
  auto p = static_cast<const std::uint8_t*>(fde_address);
  out.fde_end = record_end(p);
  if (out.fde_end == nullptr) return false;
  const std::uint8_t* cie_pointer_field = p;
  const std::uint32_t cie_offset = read_raw<std::uint32_t>(p);
  // In .eh_frame the offset counts backwards from the field that holds it, not from the start of
  // the section.
  const std::uint8_t* cie = cie_pointer_field - cie_offset;

  const std::uint8_t* q = cie;
  out.cie_end = record_end(q);
  // A zero id marks a common record; in a frame description this field is the nonzero backward
  // offset.
  if (out.cie_end == nullptr || read_raw<std::uint32_t>(q) != 0) return false;
  const std::uint8_t version = *q++;
  const char* augmentation = reinterpret_cast<const char*>(q);
  q += std::strlen(augmentation) + 1;
  // Only a string starting with 'z' comes with a length for the augmentation data, and without
  // that length other forms couldn't be skipped reliably.
  if (augmentation[0] != 0 && augmentation[0] != 'z') return false;
  out.code_align = read_uleb(q);
  out.data_align = read_sleb(q);
  // Version 1 stores the return register as a plain byte, later versions as a LEB128 number.
  out.return_register = version == 1 ? *q++ : read_uleb(q);
  std::uint8_t lsda_encoding = pe_omit;
  if (augmentation[0] == 'z') {
    const std::uint64_t length = read_uleb(q);
    const std::uint8_t* data_end = q + length;
    for (const char* a = augmentation + 1; *a != 0; ++a) {
      if (*a == 'R') {
        out.fde_encoding = *q++;
      } else if (*a == 'L') {
        lsda_encoding = *q++;
      } else if (*a == 'P') {
        const std::uint8_t encoding = *q++;
        out.personality = read_encoded(q, encoding, bases);
      }
    }
    // Jumps by the declared length, so data that the loop didn't read is stepped over and the
    // instructions start at the right byte.
    q = data_end;
  }
  out.cie_instructions = q;

  out.pc_begin = read_encoded(p, out.fde_encoding, bases);
  // The range has the same format as the start address but is a length, so no base may be added.
  out.pc_range = read_encoded(p, out.fde_encoding, bases, true);
  if (augmentation[0] == 'z') {
    const std::uint64_t length = read_uleb(p);
    const std::uint8_t* data_end = p + length;
    if (lsda_encoding != pe_omit) {
      // A zero value means "no area", whatever the encoding.
      const std::uint8_t* probe = p;
      if (read_encoded(probe, static_cast<std::uint8_t>(lsda_encoding & 0x0F), bases, true) != 0)
        out.lsda = read_encoded(p, lsda_encoding, bases);
    }
    // Skips the augmentation data whether or not a language-specific area was read from it; the
    // instructions follow.
    p = data_end;
  }
  out.fde_instructions = p;
  return true;
}

// How the caller's value of a register is found: same leaves it unchanged, offset loads it from
// memory at CFA + value, val_offset is the address CFA + value itself, and reg copies the register
// numbered value. The kind unsupported stands for rules given as DWARF expressions, which are not
// evaluated.
enum class rule_kind : std::uint8_t { same, undefined, offset, val_offset, reg, unsupported };

struct rule {
  rule_kind kind = rule_kind::same;
  std::int64_t value = 0;
};

// The unwind rules in force at one code address. The defaults describe the moment after a call
// instruction: register 7 is Rsp, and the CFA lies 8 bytes above it, just past the return address.
struct row {
  std::uint64_t cfa_register = 7;
  std::int64_t cfa_offset = 8;
  bool cfa_unsupported = false;
  rule rules[register_count];
};

// Replays call-frame instructions until their location passes target_pc, leaving the matching
// rules in current. It holds references to the description and the bases, so both must outlive it.
struct interpreter {
  const frame_description& fd;
  const dwarf_eh_bases& bases;
  std::uint64_t target_pc;
  row current;
  row initial;
  row remembered[max_remembered_states];
  int remembered_count = 0;

  void set(std::uint64_t reg, rule r) {
    // Rules for registers outside the table, such as the vector registers from 17 up, are dropped.
    if (reg < register_count) current.rules[reg] = r;
  }

  // Runs instructions; false when the row for target_pc is complete (location passed it).
  bool run(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t& location) {
    while (p < end) {
      const std::uint8_t op = *p++;
      const std::uint8_t high = op & 0xC0;
      const std::uint8_t low = op & 0x3F;
      // Advances the location by the low six bits. The row built so far covers addresses up to the
      // new location, so the run stops only when that lies beyond target_pc; an equal address
      // still takes the instructions that follow.
      if (high == 0x40) {
        location += low * fd.code_align;
        if (location > target_pc) return false;
        continue;
      }
      // A register saved at a scaled offset from the CFA. The bytes 0x86 0x02 with a data
      // alignment of -8 mean register 6 (Rbp) at CFA - 16.
      if (high == 0x80) {
        set(low, {rule_kind::offset, static_cast<std::int64_t>(read_uleb(p)) * fd.data_align});
        continue;
      }
      // Goes back to the rule the common record set up, which is why initial must be filled before
      // the function's own instructions run.
      if (high == 0xC0) {
        if (low < register_count) current.rules[low] = initial.rules[low];
        continue;
      }
      switch (op) {
        case 0x00: break;
        case 0x01: location = read_encoded(p, fd.fde_encoding, bases); if (location > target_pc) return false; break;
        case 0x02: location += *p++ * fd.code_align; if (location > target_pc) return false; break;
        case 0x03: location += read_raw<std::uint16_t>(p) * fd.code_align; if (location > target_pc) return false; break;
        case 0x04: location += read_raw<std::uint32_t>(p) * fd.code_align; if (location > target_pc) return false; break;
        case 0x05: { const auto r = read_uleb(p); set(r, {rule_kind::offset, static_cast<std::int64_t>(read_uleb(p)) * fd.data_align}); break; }
        case 0x06: { const auto r = read_uleb(p); if (r < register_count) current.rules[r] = initial.rules[r]; break; }
        case 0x07: set(read_uleb(p), {rule_kind::undefined, 0}); break;
        case 0x08: set(read_uleb(p), {rule_kind::same, 0}); break;
        case 0x09: { const auto r = read_uleb(p); set(r, {rule_kind::reg, static_cast<std::int64_t>(read_uleb(p))}); break; }
        case 0x0A:
          if (remembered_count < max_remembered_states) remembered[remembered_count++] = current;
          break;
        case 0x0B:
          if (remembered_count > 0) {
            // The CFA is not part of the remembered rules.
            const row saved = remembered[--remembered_count];
            const auto cfa_register = current.cfa_register;
            const auto cfa_offset = current.cfa_offset;
            const bool cfa_unsupported = current.cfa_unsupported;
            current = saved;
            current.cfa_register = cfa_register;
            current.cfa_offset = cfa_offset;
            current.cfa_unsupported = cfa_unsupported;
          }
          break;
        case 0x0C: current.cfa_register = read_uleb(p); current.cfa_offset = static_cast<std::int64_t>(read_uleb(p)); current.cfa_unsupported = false; break;
        case 0x0D: current.cfa_register = read_uleb(p); current.cfa_unsupported = false; break;
        case 0x0E: current.cfa_offset = static_cast<std::int64_t>(read_uleb(p)); break;
        // The expression is skipped by its length and not evaluated; a later instruction that
        // defines the CFA with a register clears the flag again.
        case 0x0F: { const auto n = read_uleb(p); p += n; current.cfa_unsupported = true; break; }
        case 0x10: { const auto r = read_uleb(p); const auto n = read_uleb(p); p += n; set(r, {rule_kind::unsupported, 0}); break; }
        case 0x11: { const auto r = read_uleb(p); set(r, {rule_kind::offset, read_sleb(p) * fd.data_align}); break; }
        case 0x12: current.cfa_register = read_uleb(p); current.cfa_offset = read_sleb(p) * fd.data_align; current.cfa_unsupported = false; break;
        case 0x13: current.cfa_offset = read_sleb(p) * fd.data_align; break;
        case 0x14: { const auto r = read_uleb(p); set(r, {rule_kind::val_offset, static_cast<std::int64_t>(read_uleb(p)) * fd.data_align}); break; }
        case 0x15: { const auto r = read_uleb(p); set(r, {rule_kind::val_offset, read_sleb(p) * fd.data_align}); break; }
        case 0x16: { const auto r = read_uleb(p); const auto n = read_uleb(p); p += n; set(r, {rule_kind::unsupported, 0}); break; }
        // Carries an argument size that isn't needed here; the operand is read only to step over
        // it.
        case 0x2E: read_uleb(p); break;
        case 0x2F: { const auto r = read_uleb(p); set(r, {rule_kind::offset, -static_cast<std::int64_t>(read_uleb(p)) * fd.data_align}); break; }
        default:
          // An unknown instruction: its operands can't be skipped, so nothing after it is trusted.
          current.cfa_unsupported = true;
          return false;
      }
    }
    return true;
  }
};

// CONTEXT fields by DWARF register number.
DWORD64* context_register(CONTEXT& c, int dwarf) {
  // DWARF order differs from the machine's encoding order: 1 is Rdx and 2 is Rcx, and Rsp is 7
  // rather than 4. A number without a field gives null, so callers passing a number taken from a
  // record must check the result.
  switch (dwarf) {
    case 0: return &c.Rax;
    case 1: return &c.Rdx;
    case 2: return &c.Rcx;
    case 3: return &c.Rbx;
    case 4: return &c.Rsi;
    case 5: return &c.Rdi;
    case 6: return &c.Rbp;
    case 7: return &c.Rsp;
    case 8: return &c.R8;
    case 9: return &c.R9;
    case 10: return &c.R10;
    case 11: return &c.R11;
    case 12: return &c.R12;
    case 13: return &c.R13;
    case 14: return &c.R14;
    case 15: return &c.R15;
    case 16: return &c.Rip;
    default: return nullptr;
  }
}

// Function entries handed out, one per frame description, never freed.
struct entry_slot {
  // The address of the frame description; 0 marks a free slot. Once set it never changes, so a
  // probe can rely on a key it has seen.
  std::atomic<std::uintptr_t> key{0};
  // Set after function is written, with release order, so a thread that sees true also sees the
  // complete entry.
  std::atomic<bool> ready{false};
  RUNTIME_FUNCTION function{};
};
constexpr std::size_t entry_slots = 4096;
entry_slot g_entries[entry_slots];
thread_local RUNTIME_FUNCTION t_overflow_entry;

// Returns the shared entry for a key, claiming a slot on first use. Collisions move on to the next
// slot, and since slots are never emptied, a search can stop at the first free one. When every
// slot belongs to another key, the value goes into a thread-local entry instead.
PRUNTIME_FUNCTION stable_entry(std::uintptr_t key, const RUNTIME_FUNCTION& value) {
  // The low four bits are dropped because they vary little between record addresses. A key of
  // 0x12340 gives 0x1234 % 4096 = 564.
  std::size_t index = (key >> 4) % entry_slots;
  for (std::size_t probe = 0; probe < entry_slots; ++probe, index = (index + 1) % entry_slots) {
    entry_slot& slot = g_entries[index];
    std::uintptr_t current = slot.key.load(std::memory_order_acquire);
    if (current == 0) {
      // Only one thread can win a free slot. The loser gets the winner's key in current, so the
      // test below still recognises a slot just claimed for the same description.
      if (slot.key.compare_exchange_strong(current, key)) {
        slot.function = value;
        slot.ready.store(true, std::memory_order_release);
        return &slot.function;
      }
    }
    if (current == key) {
      // Another thread is filling the slot in.
      while (!slot.ready.load(std::memory_order_acquire)) {
      }
      return &slot.function;
    }
  }
  t_overflow_entry = value;
  return &t_overflow_entry;
}

}  // namespace

// Finds the frame description through the unwinder, decodes its code range and expresses it
// relative to the module base that dladdr reports. The image base is cleared first, so it reads 0
// on every path that returns null.
PRUNTIME_FUNCTION RtlLookupFunctionEntry(DWORD64 control_pc, PDWORD64 image_base, PUNWIND_HISTORY_TABLE) {
  if (image_base != nullptr) *image_base = 0;
  dwarf_eh_bases bases{};
  const void* fde = _Unwind_Find_FDE(reinterpret_cast<void*>(control_pc), &bases);
  if (fde == nullptr) return nullptr;
  frame_description fd;
  if (!decode(fde, bases, fd)) return nullptr;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(control_pc), &info) == 0 || info.dli_fbase == nullptr) return nullptr;
  const auto base = reinterpret_cast<std::uint64_t>(info.dli_fbase);
  const auto fde_address = reinterpret_cast<std::uint64_t>(fde);
  // The offsets below are unsigned, so an address under the module base would wrap around instead
  // of going negative.
  if (fd.pc_begin < base || fde_address < base) return nullptr;
  RUNTIME_FUNCTION function;
  function.BeginAddress = static_cast<DWORD>(fd.pc_begin - base);
  function.EndAddress = static_cast<DWORD>(fd.pc_begin + fd.pc_range - base);
  function.UnwindData = static_cast<DWORD>(fde_address - base);
  if (image_base != nullptr) *image_base = base;
  return stable_entry(static_cast<std::uintptr_t>(fde_address), function);
}

// Builds the rules for control_pc by running the common and then the function's own instructions,
// computes the CFA and applies the rules to the context in place. A frame that can't be unwound
// gets Rip 0, which callers must check before going on.
PEXCEPTION_ROUTINE RtlVirtualUnwind(DWORD handler_type, DWORD64 image_base, DWORD64 control_pc,
                                    PRUNTIME_FUNCTION function_entry, PCONTEXT context, PVOID* handler_data,
                                    PDWORD64 establisher_frame, PKNONVOLATILE_CONTEXT_POINTERS) {
  if (handler_data != nullptr) *handler_data = nullptr;
  if (context == nullptr || function_entry == nullptr) return nullptr;
  if (establisher_frame != nullptr) *establisher_frame = context->Rsp;
  dwarf_eh_bases bases{};
  const void* fde = _Unwind_Find_FDE(reinterpret_cast<void*>(control_pc), &bases);
  // Reverses the subtraction made by RtlLookupFunctionEntry, so an entry from there still leads to
  // its description when the unwinder finds none for control_pc.
  if (fde == nullptr) fde = reinterpret_cast<const void*>(image_base + function_entry->UnwindData);
  frame_description fd;
  if (!decode(fde, bases, fd)) {
    context->Rip = 0;
    return nullptr;
  }

  interpreter machine{fd, bases, control_pc, {}, {}, {}, 0};
  std::uint64_t location = fd.pc_begin;
  machine.run(fd.cie_instructions, fd.cie_end, location);
  // Snapshot of the common rules, which the restore instructions in the function's own program
  // refer to.
  machine.initial = machine.current;
  // Both programs count from the start of the function, so the location is reset between them.
  location = fd.pc_begin;
  machine.run(fd.fde_instructions, fd.fde_end, location);
  const row& r = machine.current;

  const DWORD64* cfa_base = context_register(*context, static_cast<int>(r.cfa_register));
  if (r.cfa_unsupported || cfa_base == nullptr) {
    context->Rip = 0;
    return nullptr;
  }
  // Fixed before any register changes, since the base may itself be restored below. With Rbp =
  // 0x7000 and CFA = Rbp + 16, the CFA is 0x7010; a saved Rbp at CFA - 16 comes from 0x7000 and
  // the return address at CFA - 8 from 0x7008.
  const std::uint64_t cfa = *cfa_base + static_cast<std::uint64_t>(r.cfa_offset);
  // Register-to-register rules must read the values from before the unwind, while the loop
  // overwrites the context as it goes.
  CONTEXT before = *context;
  for (int reg = 0; reg < register_count; ++reg) {
    DWORD64* target = context_register(*context, reg);
    const rule& rl = r.rules[reg];
    switch (rl.kind) {
      case rule_kind::same:
        break;
      case rule_kind::undefined:
        // An undefined return address marks the outermost frame, so it becomes 0 and ends the
        // walk. Other undefined registers keep their present value.
        if (reg == static_cast<int>(fd.return_register)) *target = 0;
        break;
      case rule_kind::offset:
        *target = *reinterpret_cast<const DWORD64*>(cfa + static_cast<std::uint64_t>(rl.value));
        break;
      case rule_kind::val_offset:
        *target = cfa + static_cast<std::uint64_t>(rl.value);
        break;
      case rule_kind::reg:
        if (const DWORD64* source = context_register(before, static_cast<int>(rl.value))) *target = *source;
        break;
      case rule_kind::unsupported:
        if (reg == static_cast<int>(fd.return_register)) {
          context->Rip = 0;
          return nullptr;
        }
        break;
    }
  }
  // When the return address has a column other than 16, the loop restored it into that register,
  // and it still has to be copied to Rip.
  if (fd.return_register != return_address_register) {
    if (const DWORD64* ra = context_register(*context, static_cast<int>(fd.return_register))) context->Rip = *ra;
  }
  // By definition the CFA is the caller's stack pointer after the return, so it replaces whatever
  // the loop left in Rsp.
  context->Rsp = cfa;

  // A personality routine without a data area has nothing to act on for this frame, so a handler
  // is reported only when both are present and the caller asked for one.
  if ((handler_type & (UNW_FLAG_EHANDLER | UNW_FLAG_UHANDLER)) != 0 && fd.personality != 0 && fd.lsda != 0) {
    if (handler_data != nullptr) *handler_data = reinterpret_cast<PVOID>(fd.lsda);
    return reinterpret_cast<PEXCEPTION_ROUTINE>(fd.personality);
  }
  return nullptr;
}
