// Where a child CreateProcessW started suspended waits for ResumeThread: in the gate
// program (platform/processes/gate/), a freestanding static program with no C library
// and no interpreter, carried inside the layer as bytes and run from a sealed memory
// file, so that it runs whatever environment block the child is given and however this
// program was started (through the dynamic loader too), and holds nothing of the
// program's. It runs under the child's id with the child's arguments and environment,
// its streams at 0-2, the gate's read end at `gate_pipe_descriptor` and the image at
// `gate_image_descriptor`; ResumeThread's byte on the gate lets it exec the image it
// holds, the gate's write end closed without a byte (the program ended) ends it with 1.
//
// The exec after ResumeThread happens where the starting thread can no longer report
// its failure, so CreateProcessW asks at the call, on the image it holds open and hands
// the gate, whether the exec will take it: the kernel answers a trial exec made through
// the gate program (exec_answer; the gate told so by the byte `gate_trial_byte` on its
// pipe, with a report pipe at `gate_report_descriptor`); where no trial can tell, a look
// at the files does (image_would_run).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kvn::platform::detail {

// The gate program's bytes (made by the build).
extern const unsigned char suspended_gate_program_bytes[];
extern const std::size_t suspended_gate_program_size;

inline constexpr int gate_pipe_descriptor = 3;
inline constexpr int gate_image_descriptor = 4;
// A trial's: the byte that tells the gate to ask to be traced and exec at once, and
// where it reports -1 (it may not be traced), -2 (traced), then the exec's errno.
inline constexpr char gate_trial_byte = 2;
inline constexpr int gate_report_descriptor = 5;

// A descriptor (close-on-exec) of the gate program for execveat(AT_EMPTY_PATH), made at
// the first call and kept for the process: a memory file holding the bytes, sealed
// against every change; where the system refuses executable memory files
// (/proc/sys/vm/memfd_noexec 2), an unnamed file (O_TMPFILE) in the folder of the file
// holding the layer's code (the program, or the shared object a host loaded), written,
// reopened read-only and left without a name. -1 with errno when neither can be made.
int suspended_gate_program() noexcept;

// What an exec of the image `image_fd` (open for reading) would fail with, found without
// running it, as an errno: 0 when it runs, EACCES for an image (or "#!" interpreter, or
// ELF loader) without the right to run it, on a noexec mount or that is no regular file,
// ENOEXEC for a format no loader of the kernel takes (an ELF file of another machine, a
// "#!" line naming none or one the 256 bytes the kernel reads may cut), ELIBBAD for an ELF
// loader that is no ELF file, ENOENT for a missing interpreter or ELF loader, ELOOP for a
// chain of more than five scripts each the interpreter of the one before. The "#!" line
// is read as the kernel reads it: the first 256 bytes, those past the file's end as NUL,
// up to the first newline before any NUL; without one, the interpreter's name must end
// at a blank, a tab or a NUL within the 256 bytes, so a file shorter than that ends it; a
// file of "#!" and blanks alone names the empty name, which finds the child's folder
// (EACCES). A relative interpreter is looked up from `directory_fd` (the child's folder),
// as the kernel does from the child's. Where handlers of other formats are registered
// (binfmt_misc), a file of no known format is left to the exec.
int image_would_run(int image_fd, int directory_fd);

// What an exec of the image `image_fd` (open for reading) from the folder
// `directory_fd` with `argv` and `envp` answers now, as the kernel itself finds it: a
// trial child runs the gate program `gate_program_fd` as a suspended child does, and
// the gate, told by its byte that this is a trial, asks to be traced and execs the
// image at once; an exec that takes it stops before the first instruction of the image
// (or its loader), where the child is ended and reaped. So it sees what no look at the
// files shows: an image, interpreter or ELF loader another process has open for writing
// (ETXTBSY), an interpreter that may be run but not read, whether the kernel runs 32-bit
// programs of the file's machine. An errno, 0 when the exec takes the image, or -1 when
// the trial can't tell: the gate may not be traced (a security setting, a seccomp
// filter, or this process is itself traced by a tool that follows its children), the
// child could not be started, it did not answer within 60 s, or the exec answered EPERM,
// which a security module may answer a traced exec alone. Then image_would_run is what
// is known.
int exec_answer(int gate_program_fd, int image_fd, int directory_fd, char* const* argv, char* const* envp) noexcept;

// Whether the process `pid` is waiting at a suspended child's gate (its image is the
// gate program): its own image is then the one it holds at `gate_image_descriptor`.
bool waits_at_suspended_gate(pid_t pid);

}  // namespace kvn::platform::detail
