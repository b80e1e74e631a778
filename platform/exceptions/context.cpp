// RtlCaptureContext and the conversions between signal contexts and CONTEXT.
#include <cstring>

#include "platform/exceptions/detail/context_conversion.h"
#include "platform/exceptions/exception.h"

// The assembly below stores into CONTEXT by fixed byte offsets (Rax at 0x78, Rip at 0xF8, the
// FXSAVE image at 0x100), so a change to that structure's layout has to be matched there.
static_assert(sizeof(void*) == 8, "the CONTEXT layout here is the x64 one");

// RtlCaptureContext(rdi = CONTEXT*): the caller's registers as they are when this
// call returns (Rip the return address, Rsp above it), the segment registers, the
// flags and the FXSAVE image.
asm(R"(
    .text
    .globl RtlCaptureContext
    .type RtlCaptureContext, @function
    .p2align 4
RtlCaptureContext:
    .cfi_startproc
    pushfq
    .cfi_adjust_cfa_offset 8
    movq %rax, 0x78(%rdi)
    movq %rcx, 0x80(%rdi)
    movq %rdx, 0x88(%rdi)
    movq %rbx, 0x90(%rdi)
    leaq 16(%rsp), %rax
    movq %rax, 0x98(%rdi)
    movq %rbp, 0xA0(%rdi)
    movq %rsi, 0xA8(%rdi)
    movq %rdi, 0xB0(%rdi)
    movq %r8, 0xB8(%rdi)
    movq %r9, 0xC0(%rdi)
    movq %r10, 0xC8(%rdi)
    movq %r11, 0xD0(%rdi)
    movq %r12, 0xD8(%rdi)
    movq %r13, 0xE0(%rdi)
    movq %r14, 0xE8(%rdi)
    movq %r15, 0xF0(%rdi)
    movq 8(%rsp), %rax
    movq %rax, 0xF8(%rdi)
    movq (%rsp), %rax
    movl %eax, 0x44(%rdi)
    movw %cs, 0x38(%rdi)
    movw %ds, 0x3A(%rdi)
    movw %es, 0x3C(%rdi)
    movw %fs, 0x3E(%rdi)
    movw %gs, 0x40(%rdi)
    movw %ss, 0x42(%rdi)
    stmxcsr 0x34(%rdi)
    fxsave 0x100(%rdi)
    movl $0x0010000F, 0x30(%rdi)
    movq 0x78(%rdi), %rax
    popfq
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size RtlCaptureContext, .-RtlCaptureContext
)");

namespace kvn::platform::detail {

namespace {

struct segment_registers {
  WORD ds;
  WORD es;
};

// Reads DS and ES from the running thread, because the x86-64 signal context has no slot for them.
// The values are therefore those at the time of the conversion, not of the signal.
segment_registers read_data_segments() {
  segment_registers r{};
  asm volatile("movw %%ds, %0\n\tmovw %%es, %1" : "=m"(r.ds), "=m"(r.es));
  return r;
}

}  // namespace

// Clears the whole output first, so fields the signal context can't supply read as 0, and sets
// ContextFlags to name just the groups that were filled.
void context_from_ucontext(const ucontext_t& in, CONTEXT& out) {
  std::memset(&out, 0, sizeof(out));
  const greg_t* g = in.uc_mcontext.gregs;
  out.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
  out.Rax = static_cast<DWORD64>(g[REG_RAX]);
  out.Rcx = static_cast<DWORD64>(g[REG_RCX]);
  out.Rdx = static_cast<DWORD64>(g[REG_RDX]);
  out.Rbx = static_cast<DWORD64>(g[REG_RBX]);
  out.Rsp = static_cast<DWORD64>(g[REG_RSP]);
  out.Rbp = static_cast<DWORD64>(g[REG_RBP]);
  out.Rsi = static_cast<DWORD64>(g[REG_RSI]);
  out.Rdi = static_cast<DWORD64>(g[REG_RDI]);
  out.R8 = static_cast<DWORD64>(g[REG_R8]);
  out.R9 = static_cast<DWORD64>(g[REG_R9]);
  out.R10 = static_cast<DWORD64>(g[REG_R10]);
  out.R11 = static_cast<DWORD64>(g[REG_R11]);
  out.R12 = static_cast<DWORD64>(g[REG_R12]);
  out.R13 = static_cast<DWORD64>(g[REG_R13]);
  out.R14 = static_cast<DWORD64>(g[REG_R14]);
  out.R15 = static_cast<DWORD64>(g[REG_R15]);
  out.Rip = static_cast<DWORD64>(g[REG_RIP]);
  out.EFlags = static_cast<DWORD>(g[REG_EFL]);
  // Four 16-bit selectors share this one slot, from the low end CS, GS, FS, SS. For example
  // 0x002B000000000033 gives SegCs 0x33, SegGs 0, SegFs 0 and SegSs 0x2B.
  const auto csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  out.SegCs = static_cast<WORD>(csgsfs & 0xFFFF);
  out.SegGs = static_cast<WORD>((csgsfs >> 16) & 0xFFFF);
  out.SegFs = static_cast<WORD>((csgsfs >> 32) & 0xFFFF);
  out.SegSs = static_cast<WORD>((csgsfs >> 48) & 0xFFFF);
  const segment_registers data = read_data_segments();
  out.SegDs = data.ds;
  out.SegEs = data.es;
  // The floating-point state sits behind a pointer that may be null. In that case its flag stays
  // clear, and ucontext_from_context then leaves the target's floating-point state alone.
  if (in.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*in.uc_mcontext.fpregs) == sizeof(out.FltSave));
    std::memcpy(&out.FltSave, in.uc_mcontext.fpregs, sizeof(out.FltSave));
    // CONTEXT holds MXCSR twice, on its own and inside the FXSAVE image; this keeps the two equal.
    out.MxCsr = out.FltSave.MxCsr;
    out.ContextFlags |= CONTEXT_FLOATING_POINT;
  }
}

// Writes back only the groups flagged in ContextFlags and leaves the rest of the target as it was,
// so the target must already be a complete signal context. Segment registers are not written back,
// even when CONTEXT_SEGMENTS is set.
void ucontext_from_context(const CONTEXT& in, ucontext_t& out) {
  greg_t* g = out.uc_mcontext.gregs;
  // The whole mask is compared because the x64 group flags share an architecture bit: a test for
  // nonzero would succeed for a context that has only some other group.
  if ((in.ContextFlags & CONTEXT_INTEGER) == CONTEXT_INTEGER) {
    g[REG_RAX] = static_cast<greg_t>(in.Rax);
    g[REG_RCX] = static_cast<greg_t>(in.Rcx);
    g[REG_RDX] = static_cast<greg_t>(in.Rdx);
    g[REG_RBX] = static_cast<greg_t>(in.Rbx);
    g[REG_RBP] = static_cast<greg_t>(in.Rbp);
    g[REG_RSI] = static_cast<greg_t>(in.Rsi);
    g[REG_RDI] = static_cast<greg_t>(in.Rdi);
    g[REG_R8] = static_cast<greg_t>(in.R8);
    g[REG_R9] = static_cast<greg_t>(in.R9);
    g[REG_R10] = static_cast<greg_t>(in.R10);
    g[REG_R11] = static_cast<greg_t>(in.R11);
    g[REG_R12] = static_cast<greg_t>(in.R12);
    g[REG_R13] = static_cast<greg_t>(in.R13);
    g[REG_R14] = static_cast<greg_t>(in.R14);
    g[REG_R15] = static_cast<greg_t>(in.R15);
  }
  // Rbp belongs to the integer group and Rsp to this one, so a context flagged with
  // CONTEXT_CONTROL alone moves the stack and instruction pointers but keeps the old Rbp.
  if ((in.ContextFlags & CONTEXT_CONTROL) == CONTEXT_CONTROL) {
    g[REG_RSP] = static_cast<greg_t>(in.Rsp);
    g[REG_RIP] = static_cast<greg_t>(in.Rip);
    g[REG_EFL] = static_cast<greg_t>(in.EFlags);
  }
  // MXCSR is taken from the copy inside FltSave here; the separate MxCsr field is not consulted.
  if ((in.ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT && out.uc_mcontext.fpregs != nullptr)
    std::memcpy(out.uc_mcontext.fpregs, &in.FltSave, sizeof(in.FltSave));
}

}  // namespace kvn::platform::detail
