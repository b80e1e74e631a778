// The process-wide hooks: the top-level filter, the vectored handler, the error
// mode and the exit-time handler, with the triage of first-chance exceptions.
#include <atomic>
#include <cstring>
#include <cwchar>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/ntdll_loader_functions.h"
#include "framework/core/nocase.h"
#include "framework/core/process_storage.h"
#include "framework/core/text_conversion.h"
#include "framework/crashguard/crash_handler.h"
#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/detail/platform_calls.h"
#include "framework/crashguard/detail/process_state.h"
#include "framework/log/log.h"
#include "framework/system/tokens.h"
#include "platform/exceptions/guarded.h"
#include "platform/files/paths.h"
#include "platform/loader/module.h"
#include "platform/processes/process_memory.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/token.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "platform/system/memory.h"
#include "platform/threads/stack_limits.h"
#include "platform/threads/thread.h"

namespace kvn::crashguard {

namespace {

// Each of these takes the line as an argument, so that __LINE__ expands where the message is
// logged and not here.
constexpr auto install_where = [](int line) { return kvn::log::make_location("crashguard", "80D1B04E", line); };
constexpr auto vectored_where = [](int line) { return kvn::log::make_location("crashguard", "79FA38A8", line); };
constexpr auto classify_where = [](int line) { return kvn::log::make_location("crashguard", "4AF4BFDF", line); };
constexpr auto filter_where = [](int line) { return kvn::log::make_location("crashguard", "1D235603", line); };

void log_text(int level, const kvn::log::Location& where, const std::string& text) {
  kvn::log::LogText(kvn::log::GetLogger(), level, where, text);
}

// The thread's mark of being inside the vectored handler.
thread_local bool inside_vectored_handler = false;
// Serialises threads that crash at the same time. InitializeProcessState has to run before the
// first use, because a CRITICAL_SECTION can't be entered until it has been initialised.
CRITICAL_SECTION crash_lock;
// Set by the first crash that the top-level filter dumps itself and cleared only by the testing
// reset, so later crashes in other threads pass through without a second dump from there.
std::atomic<bool> crash_handled{false};
std::atomic<DWORD> signal_event_wait_ms{60000};

// InstallGlobalHandler writes this over the start of SetUnhandledExceptionFilter. The length has
// to stay 8, which is both what write_code copies and what the saved original holds.
constexpr BYTE filter_patch[8] = {0x48, 0x31, 0xC0, 0xC3, 0x90, 0x90, 0x90, 0x90};

// The exported address is asked for by name, because the address of an imported function can be a
// stub in the calling module, and a patch there would miss the calls of other modules.
void* set_filter_address() {
  HMODULE kernel32 = GetModuleHandleW(L"Kernel32.dll");
  return kernel32 == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(kernel32, "SetUnhandledExceptionFilter"));
}

// Writes 8 bytes over code, changing the protection for the write; false when it can't.
bool write_code(void* address, const void* bytes, std::uint64_t* saved) {
  if (address == nullptr) return false;
  DWORD previous = 0;
  if (!VirtualProtect(address, 8, PAGE_EXECUTE_READWRITE, &previous)) return false;
  // The old bytes have to be read before the copy below replaces them. UninstallHandlers passes
  // null, since it is putting them back.
  if (saved != nullptr) std::memcpy(saved, address, 8);
  std::memcpy(address, bytes, 8);
  // VirtualProtect fails when it has nowhere to store the old protection, so the unwanted value
  // still needs a variable.
  DWORD ignored = 0;
  VirtualProtect(address, 8, previous, &ignored);
  return true;
}

// ClassifyException calls through several of these pointers without testing them again, so a
// single missing one has to fail the whole set.
bool loader_functions_available() {
  using f = kvn::systools::ntdll_loader_functions;
  return f::ldr_lock_loader_lock != nullptr && f::ldr_unlock_loader_lock != nullptr &&
         f::rtl_is_critical_section_locked_by_thread != nullptr && f::rtl_get_current_peb != nullptr &&
         f::rtl_dll_shutdown_in_progress != nullptr;
}

// The lookup leaves the reference count alone: the result must not be freed, and it doesn't keep
// the module loaded. An address that belongs to no module gives null.
HMODULE module_of(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(address), &module);
  return module;
}

// The loader finds one module by a bare name, but two files of the same name can be loaded from
// different folders. When the handles differ, the last part of the module's own path decides, so
// C:\Windows\System32\combase.dll is compared as combase.dll.
bool is_module_named(HMODULE module, const wchar_t* name) {
  if (module == nullptr) return false;
  HMODULE named = GetModuleHandleW(name);
  if (named != nullptr && named == module) return true;
  wchar_t path[261] = {};
  const DWORD length = GetModuleFileNameW(module, path, 261);
  // A length of 261 means the path was cut short, and its end could then be mistaken for the file
  // name.
  if (length == 0 || length >= 261) return false;
  std::wstring_view view(path, length);
  const auto at = view.find_last_of(L"\\/");
  if (at != std::wstring_view::npos) view.remove_prefix(at + 1);
  return kvn::strings::icompare(view, name) == 0;
}

// The handler of the second frame with a language-specific handler, walking up
// from the exception's context; null when the walk ends without one.
PVOID second_frame_handler(const CONTEXT& start, PRUNTIME_FUNCTION raise_entry) {
  CONTEXT context = start;
  ULONG_PTR low = 0, high = 0;
  // The limits are those of the calling thread, so the context has to come from that same thread.
  GetCurrentThreadStackLimits(&low, &high);
  int with_handler = 0;
  for (int frames = 0; frames < 256; ++frames) {
    // A damaged frame can send the unwind anywhere. Leaving the stack ends the walk before such an
    // address is used, and the bound of 256 frames stops a chain that never ends.
    if (context.Rip == 0 || context.Rsp < low || context.Rsp > high) return nullptr;
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (entry == nullptr) return nullptr;
    PVOID handler_data = nullptr;
    DWORD64 establisher = 0;
    // This call also moves context on to the caller's frame, so each pass of the loop starts one
    // level higher. The flag asks only for exception handlers, not for termination handlers.
    PEXCEPTION_ROUTINE handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, image_base, context.Rip, entry, &context,
                                                  &handler_data, &establisher, nullptr);
    // The frame whose function is raise_entry isn't counted, even if it has a handler. The context
    // has already moved on, so the walk continues with its caller.
    if (entry == raise_entry) continue;
    if (handler != nullptr && ++with_handler == 2) return reinterpret_cast<PVOID>(handler);
  }
  return nullptr;
}

// Whether the first catchable type of a thrown object is std::bad_alloc (the
// throw information's type names, relative to the image base of parameter 3).
bool thrown_bad_alloc(const EXCEPTION_RECORD& record) {
  if (record.NumberParameters < 3 || record.ExceptionInformation[2] == 0) return false;
  // With four parameters the offsets below count from the image base. With three there is no base,
  // and the same sums with 0 treat them as plain addresses.
  const ULONG_PTR base = record.NumberParameters >= 4 ? record.ExceptionInformation[3] : 0;
  struct throw_info {
    std::uint32_t attributes;
    std::int32_t unwind;
    std::int32_t forward_compat;
    std::int32_t catchable_types;
  };
  struct catchable_type {
    std::uint32_t properties;
    std::int32_t type;
  };
  const auto* info = reinterpret_cast<const throw_info*>(record.ExceptionInformation[2]);
  if (info->catchable_types == 0) return false;
  // The array starts with its count, followed by the offsets of the types. With a base of
  // 0x140000000 and catchable_types of 0x3000, the count is read at 0x140003000 and the first
  // offset 4 bytes later.
  const auto* types = reinterpret_cast<const std::int32_t*>(base + static_cast<ULONG_PTR>(info->catchable_types));
  if (types[0] < 1 || types[1] == 0) return false;
  const auto* first = reinterpret_cast<const catchable_type*>(base + static_cast<ULONG_PTR>(types[1]));
  if (first->type == 0) return false;
  // The type descriptor: a vtable pointer, a spare pointer, then the decorated name.
  const char* name = reinterpret_cast<const char*>(base + static_cast<ULONG_PTR>(first->type) + 2 * sizeof(void*));
  // The first catchable type is the thrown type itself, so the match is exact: a class derived
  // from std::bad_alloc has another name here and isn't recognised.
  return std::strcmp(name, ".?AVbad_alloc@std@@") == 0;
}

// The low byte selects the kind of dump, and bit 0x800 counts only for kind 4. For 0xCEDE0804 the
// low byte is 4 and the bit is set, which gives Manual, FullMemory and Forced; 0xCEDE0801 gives
// DumpLevel32 alone.
std::int32_t reason_flags(DWORD code) {
  switch (code & 0xFF) {
    case 1:
      return DumpLevel32;
    case 2:
      return DumpLevel16;
    case 4:
      return Manual | FullMemory | ((code & 0x800) != 0 ? Forced : 0);
    default:
      return 0;
  }
}

}  // namespace

namespace detail {

// Has to be called once, before TopLevelExceptionFilter can run, since that begins by entering the
// lock.
void InitializeProcessState() { InitializeCriticalSection(&crash_lock); }

CRITICAL_SECTION& CrashLock() { return crash_lock; }

void SetSignalEventWaitForTesting(DWORD milliseconds) { signal_event_wait_ms.store(milliseconds); }

void ResetCrashHandledForTesting() { crash_handled.store(false); }

// Sees exceptions before any frame-based handler does, including those the program goes on to
// catch. It may write a dump but always passes the exception on, so the program's own handling
// stays as it was.
LONG VectoredExceptionHandler(EXCEPTION_POINTERS* pointers) {
  // The exception can interrupt code that had set the direction flag, while compiled code expects
  // it clear: string instructions would otherwise run backwards.
  asm volatile("cld" ::: "cc");
  // An exception raised during the work below comes back here on the same thread. Without this
  // test a fault in the dump code, or a C++ throw from ClassifyException, would recurse until the
  // stack ran out. Each return after the mark is set has to clear it, or the thread's later
  // exceptions would be ignored.
  if (inside_vectored_handler) return EXCEPTION_CONTINUE_SEARCH;
  inside_vectored_handler = true;
  CrashGuardModule* module = GlobalModuleHolder::Module();
  if (module == nullptr) {
    log_text(7, vectored_where(__LINE__), "Processing VectoredExceptionHandler when CrashGuard is being destroyed");
    inside_vectored_handler = false;
    return EXCEPTION_CONTINUE_SEARCH;
  }
  kvn::platform::guarded(
      [&] {
        CrashHandler& handler = module->Handler();
        const DumpDecision decision = handler.ClassifyException(pointers);
        if (decision.present) {
          const std::wstring comment = L"Cause: VectoredExceptionHandler" + decision.text;
          handler.DumpException(decision.pointers, (decision.flags & Forced) == 0, comment.c_str(),
                                decision.flags | Manual, GetCurrentProcessId());
        }
      },
      kvn::platform::execute_handler_filter,
      [&](DWORD) { log_text(8, vectored_where(__LINE__), "Failed to extract exception info in VectoredExceptionHandler"); });
  inside_vectored_handler = false;
  return EXCEPTION_CONTINUE_SEARCH;
}

// Handles what no frame caught. The order of the tests matters: a repaired exception resumes, one
// that the service will see is passed on, and only a crash that has to be dumped here uses up
// crash_handled.
LONG TopLevelExceptionFilter(EXCEPTION_POINTERS* pointers) {
  EnterCriticalSection(&crash_lock);
  CrashGuardModule* module = GlobalModuleHolder::Module();
  if (module == nullptr) {
    log_text(8, filter_where(__LINE__), "Attempted to dump when CrashGuard is being destroyed");
    LeaveCriticalSection(&crash_lock);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  CrashHandler& handler = module->Handler();
  if (handler.IsRecoverableException(pointers)) {
    LeaveCriticalSection(&crash_lock);
    // Resumes the thread with the context as IsRecoverableException left it, which may hold a new
    // Rip and Rsp.
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  // While the dump service traces this thread, it dumps the crash as a second-chance
  // exception once this filter passes it on; when the service has gone, this filter
  // dumps it as if the process had never registered.
  if (handler.ServiceWatchesNow()) {
    LeaveCriticalSection(&crash_lock);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // The exchange tests and sets in one step. A thread that waited for the lock while another one
  // dumped finds true here and leaves without a dump.
  if (crash_handled.exchange(true)) {
    LeaveCriticalSection(&crash_lock);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  handler.SetCrashing();
  handler.DumpException(pointers, false, nullptr, 0, GetCurrentProcessId());
  bool service_account = false;
  // The account only decides how the process ends, so a failure to find it out is logged and
  // treated as an ordinary account; the dump is already written.
  try {
    service_account = ::RunningUnderServiceAccount();
  } catch (const std::exception&) {
    log_text(7, filter_where(__LINE__), "Failed to detect service account.");
  }
  // The exception code becomes the exit code, so whoever started the process can see how it ended,
  // for example 0xC0000005 for an access violation.
  const UINT exit_code = pointers != nullptr && pointers->ExceptionRecord != nullptr
                             ? pointers->ExceptionRecord->ExceptionCode
                             : 0;
  // In these two cases the process ends here, with the lock still held. Otherwise the search goes
  // on and the system's default handling of a crash follows.
  if (detail::system_shutting_down()) {
    log_text(2, filter_where(__LINE__), "Saved a crash when system is shutting down.");
    TerminateProcess(GetCurrentProcess(), exit_code);
  } else if (service_account) {
    log_text(4, filter_where(__LINE__), "Terminating process after unhandled exception.");
    TerminateProcess(GetCurrentProcess(), exit_code);
  }
  LeaveCriticalSection(&crash_lock);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Reads an event handle from the environment, signals it and then holds up the exit for a while. A
// value that is missing, malformed or zero lets the exit go on at once.
int OnProcessExit() {
  wchar_t value[16] = {};
  const DWORD length = GetEnvironmentVariableW(L"KVN_CRASH_SIGNAL_EVENT", value, 16);
  // Ten characters are 0x and eight hex digits, enough for a handle, of which only 32 bits are
  // significant. 0x000001A4 gives handle 0x1A4. An unset variable returns 0, and one too long for
  // the buffer returns the size it needs, so both fail this test.
  if (length != 10) return 0;
  std::wstring_view digits(value, 10);
  if (digits.starts_with(L"0x") || digits.starts_with(L"0X")) digits.remove_prefix(2);
  std::uint64_t number = 0;
  for (wchar_t c : digits) {
    unsigned digit;
    if (c >= L'0' && c <= L'9') digit = static_cast<unsigned>(c - L'0');
    else if (c >= L'a' && c <= L'f') digit = static_cast<unsigned>(c - L'a' + 10);
    else if (c >= L'A' && c <= L'F') digit = static_cast<unsigned>(c - L'A' + 10);
    else return 0;
    number = number * 16 + digit;
  }
  if (number == 0) return 0;
  HANDLE event = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
  // Only an event of this process is signalled, and the wait for the process that
  // set the variable to act is bounded.
  if (!detail::is_event_handle(event)) return 0;
  SetEvent(event);
  Sleep(signal_event_wait_ms.load());
  return 0;
}

}  // namespace detail

// A handler that can't be installed makes the result false but doesn't stop the others from being
// tried. A watcher that is already running throws instead, before any handler is installed.
bool CrashHandler::InstallHandlers(std::uint32_t flags) {
  // Looked up whatever the flags are, because IsRecoverableException compares fault addresses with
  // it and skips that repair when it is null.
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll"))
    global_.console_control_routine = reinterpret_cast<void*>(GetProcAddress(kernel32, "CtrlRoutine"));
  if ((flags & (ResourceMonitoring | GuiHangDetection)) != 0) {
    if (global_.own_watcher->IsRunning()) throw kvn::exceptions::error(4317, "Already running");
    kvn::storage::set_value<IProcessWatcher*>(published_watcher_name, global_.own_watcher.get());
    // The calling thread becomes the one whose windows are checked for hangs, so the call belongs
    // on the GUI thread when GuiHangDetection is set.
    global_.own_watcher->Begin(flags, GetCurrentThreadId());
  } else {
    try {
      // Without a watcher of its own, this handler uses one that has been published in the
      // process. WatchThread and MarkThreadActivity then forward to it, or return 0 when there is
      // none.
      global_.foreign_watcher = kvn::storage::get_value<IProcessWatcher*>(published_watcher_name);
    } catch (const std::exception&) {
      global_.foreign_watcher = nullptr;
    }
  }
  bool ok = true;
  if ((flags & UnhandledExceptionFilter) != 0) {
    if (!InstallGlobalHandler((flags & (UnhandledExceptionFilter | ProtectFilter)) != 0)) {
      log_text(7, install_where(__LINE__), "Failed to install global crashhandler.");
      ok = false;
    }
  }
  if ((flags & VectoredHandler) != 0) {
    // The first argument of 0 puts the handler at the end of the vectored list, after those
    // already registered.
    global_.vectored_registration = AddVectoredExceptionHandler(0, &detail::VectoredExceptionHandler);
    if (global_.vectored_registration == nullptr) {
      log_text(7, install_where(__LINE__), "Failed to install vectored handler.");
      ok = false;
    }
  }
  if ((flags & NoErrorDialogs) != 0)
    global_.previous_error_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  return ok;
}

// Refuses a second installation, which would store our own filter as the previous one and make the
// uninstall restore that.
bool CrashHandler::InstallGlobalHandler(bool protect) {
  if (global_.filter_installed) {
    log_text(7, install_where(__LINE__), "Call to InstallGlobalHandler while being already installed.");
    return false;
  }
  // Has to come before the patch, which changes the function for this module's calls as well.
  global_.previous_filter = SetUnhandledExceptionFilter(&detail::TopLevelExceptionFilter);
  global_.filter_installed = true;
  if (protect) {
    // From now on nothing else can replace the filter; a failure here is silent.
    std::uint64_t saved = 0;
    if (write_code(set_filter_address(), filter_patch, &saved)) global_.saved_filter_code = saved;
  }
  log_text(2, install_where(__LINE__), "CrashGuard global exception handler installed");
  return true;
}

// Undoes the installation as far as it went: each part is tested by its own field, so a repeated
// call or a partial installation does no harm to the rest.
bool CrashHandler::UninstallHandlers() {
  if (global_.vectored_registration != nullptr) {
    if (RemoveVectoredExceptionHandler(global_.vectored_registration) == 0)
      log_text(7, install_where(__LINE__), "Failed to uninstall vectored handler.");
    global_.vectored_registration = nullptr;
  }
  if (global_.filter_installed) {
    // Zero stands for a function that was never patched, as saved_filter_code is set only after a
    // successful write.
    if (global_.saved_filter_code != 0) {
      HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL");
      void* address = kernel32 == nullptr ? nullptr
                                          : reinterpret_cast<void*>(GetProcAddress(kernel32, "SetUnhandledExceptionFilter"));
      write_code(address, &global_.saved_filter_code, nullptr);
    }
    global_.saved_filter_code = 0;
    // Works only once the original code is back, so the restore above has to come first.
    SetUnhandledExceptionFilter(global_.previous_filter);
    global_.filter_installed = false;
    log_text(2, install_where(__LINE__), "CrashGuard global exception handler uninstalled");
  }
  if (global_.own_watcher != nullptr && global_.own_watcher->IsRunning()) global_.own_watcher->Stop();
  return true;
}

// Decides whether a first-chance exception deserves a dump. The kinds are tried in order and the
// first match wins: 1 for one that ntdll would handle under the loader lock, 2 for a failed
// allocation, 3 for a dump the program asked for. Needs a non-null pointers with an exception
// record.
DumpDecision CrashHandler::ClassifyException(EXCEPTION_POINTERS* pointers) {
  if (!loader_functions_available()) throw kvn::exceptions::fatal(-1, "NtDll Fncs not initialized");
  using f = kvn::systools::ntdll_loader_functions;
  DumpDecision decision;
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  const DWORD code = record.ExceptionCode;
  // During process shutdown the loader's state no longer tells anything useful, so kind 1 isn't
  // considered.
  if (!f::rtl_dll_shutdown_in_progress()) {
    PPEB peb = f::rtl_get_current_peb();
    auto* loader_lock = peb == nullptr ? nullptr : static_cast<RTL_CRITICAL_SECTION*>(peb->LoaderLock);
    // A thread that holds the loader lock is typically running a DllMain. An exception there can
    // be taken by ntdll's own handler and then never reach the top-level filter, so this is the
    // chance to record it.
    if (loader_lock != nullptr && f::rtl_is_critical_section_locked_by_thread(loader_lock) != 0) {
      HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
      HMODULE at = module_of(record.ExceptionAddress);
      // Exceptions raised by ntdll's own code are logged with their offset and not treated as kind
      // 1. The tests after this block still apply to them.
      if (at != nullptr && at == ntdll) {
        kvn::log::WriteFormatted(5, classify_where(__LINE__), "Ignoring ntdll.dll exception: 0x{:08X}, ntdll.dll offset 0x{:08X}.",
                                 code,
                                 static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress) -
                                                            reinterpret_cast<std::uintptr_t>(at)));
      } else if (pointers->ContextRecord != nullptr) {
        PVOID handler = second_frame_handler(*pointers->ContextRecord, raise_exception_entry_);
        if (handler != nullptr && ntdll != nullptr && module_of(handler) == ntdll) {
          decision.present = true;
          decision.kind = 1;
          decision.pointers = pointers;
          return decision;
        }
      }
    }
  }
  if (code == EXCEPTION_CPP_THROW && dump_out_of_memory_ && thrown_bad_alloc(record)) {
    decision.present = true;
    decision.kind = 2;
    decision.pointers = pointers;
    return decision;
  }
  // A request is the service's to dump only while the service traces this thread: it
  // has seen the request as a first-chance exception then. Once it has gone, the
  // process dumps its own requests.
  if ((code & 0xFFFF0000) == 0xCEDE0000 && !ServiceWatchesNow()) {
    decision.present = true;
    decision.kind = 3;
    decision.flags = reason_flags(code);
    decision.pointers = pointers;
    if ((code & 0x100) != 0 && record.NumberParameters >= 2 && record.ExceptionInformation[0] != 0 &&
        record.ExceptionInformation[1] != 0) {
      char message[260];
      // Parameter 0 is the length of the reason and parameter 1 its address. The text needs no
      // terminator and is cut to the buffer: a length of 300 reads 260 bytes.
      const SIZE_T wanted = record.ExceptionInformation[0] < sizeof message ? record.ExceptionInformation[0] : sizeof message;
      SIZE_T read = 0;
      // Reading through the system call makes a bad address return false where a plain copy would
      // fault. The dump is then made without the reason.
      if (ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(record.ExceptionInformation[1]), message,
                            wanted, &read) &&
          read == wanted)
        decision.text += L"\nReason: " + kvn::to_wide(std::string_view(message, read));
    }
    if ((code & 0x200) != 0)
      decision.text +=
          L"\nDump contains a C++ exception, its pointer is stored as Parameter[3] of the exception record. Use .ecxr "
          L"to see the line of exception instantiation.";
    // With this bit, parameter 2 points to the exception to be dumped in place of the request
    // itself.
    if ((code & 0x400) != 0 && record.NumberParameters >= 3 && record.ExceptionInformation[2] != 0) {
      auto* target = reinterpret_cast<EXCEPTION_POINTERS*>(record.ExceptionInformation[2]);
      if (target->ExceptionRecord != nullptr) {
        // The request's parameters replace those of the target record, so the dump shows them with
        // the original context. This changes the caller's record.
        target->ExceptionRecord->NumberParameters = record.NumberParameters;
        std::memcpy(target->ExceptionRecord->ExceptionInformation, record.ExceptionInformation,
                    sizeof record.ExceptionInformation);
      }
      decision.pointers = target;
    }
  }
  return decision;
}

// Recognises a few exceptions the process can survive and repairs the context where needed. True
// means that execution may resume, so a new case has to leave the context in a state that doesn't
// fault again at once.
bool CrashHandler::IsRecoverableException(EXCEPTION_POINTERS* pointers) {
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return false;
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  CONTEXT* context = pointers->ContextRecord;
  const auto address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
  // Modules are loaded at multiples of 64 KB, so the low 16 bits of a function's address survive a
  // move. A routine at 0x7FFB12345670 matches a fault at 0x7FFA98765670, since both end in 0x5670:
  // the thread was started at the address the routine has elsewhere.
  if (global_.console_control_routine != nullptr && context != nullptr && record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
      (address & 0xFFFF) == (reinterpret_cast<std::uintptr_t>(global_.console_control_routine) & 0xFFFF)) {
    const std::uint32_t rcx = static_cast<std::uint32_t>(context->Rcx);
    if (rcx >= 0x80000000u && rcx <= 0x80000008u) {
      log_text(5, install_where(__LINE__), "Warning: Relocated kernel32 detected.");
      // Nothing of the routine has run yet, so the registers and stack still hold its arguments,
      // and changing Rip is enough.
      context->Rip = reinterpret_cast<DWORD64>(global_.console_control_routine);
      return true;
    }
  }
  // A call through a null function pointer: the fault lies at address 0, reported as a read (0) or
  // as a forbidden execution (8).
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && address == 0 && record.NumberParameters == 2 &&
      (record.ExceptionInformation[0] == 0 || record.ExceptionInformation[0] == 8) && context != nullptr) {
    DWORD64 return_address = 0;
    SIZE_T read = 0;
    // The call had just pushed its return address and nothing ran after it, so the address lies at
    // the top of the stack. A failed read leaves the exception unrepaired.
    if (ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(context->Rsp), &return_address,
                          sizeof return_address, &read) &&
        read == sizeof return_address) {
      MEMORY_BASIC_INFORMATION info{};
      if (VirtualQuery(reinterpret_cast<LPCVOID>(return_address), &info, sizeof info) != 0) {
        // For code in a loaded image, the base of the allocation is also the module handle.
        auto* module = static_cast<HMODULE>(info.AllocationBase);
        if (is_module_named(module, L"ole32.dll") || is_module_named(module, L"combase.dll")) {
          // Does what a return instruction would: execution goes on after the call, and the 8
          // bytes of the return address leave the stack. The call is skipped, and its result is
          // whatever Rax held. Only calls made from these two modules are treated so.
          context->Rip = return_address;
          context->Rsp += 8;
          return true;
        }
      }
    }
  }
  // Recoverable only if the impersonation really ends. When RevertToSelf fails, the exception goes
  // on to be treated as a crash.
  if (record.ExceptionCode == STATUS_CALLBACK_RETURNED_WHILE_IMPERSONATING && RevertToSelf()) {
    log_text(5, install_where(__LINE__), "Warning: STATUS_CALLBACK_RETURNED_WHILE_IMPERSONATING exception was dispatched.");
    return true;
  }
  if (record.ExceptionCode == STATUS_THREADPOOL_HANDLE_EXCEPTION) {
    log_text(5, install_where(__LINE__), "Warning: STATUS_THREADPOOL_HANDLE_EXCEPTION exception was dispatched.");
    return true;
  }
  return false;
}

// A published watcher takes precedence over our own. The result is the thread's registration
// count, or 0 when nobody is watching.
std::uint32_t CrashHandler::WatchThread(bool add, DWORD thread_id) {
  if (global_.foreign_watcher != nullptr) return global_.foreign_watcher->WatchThread(add, thread_id);
  if (global_.own_watcher != nullptr && global_.own_watcher->IsRunning())
    return global_.own_watcher->WatchThread(add, thread_id);
  return 0;
}

std::uint32_t CrashHandler::MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id) {
  if (global_.foreign_watcher != nullptr)
    return global_.foreign_watcher->MarkThreadActivity(add, related_thread_id, thread_id);
  if (global_.own_watcher != nullptr && global_.own_watcher->IsRunning())
    return global_.own_watcher->MarkThreadActivity(add, related_thread_id, thread_id);
  return 0;
}

}  // namespace kvn::crashguard
