/*
 * Resolves the handle first, then checks the buffer's pointer and exact size for the chosen class
 * before reading it, so a bad handle is reported ahead of a bad class or length.
 */
#include "platform/threads/thread_native.h"

#include "platform/threads/thread.h"

#include <cerrno>

namespace {

std::shared_ptr<kvn::platform::thread_object> thread_of(HANDLE handle) {
  // The pseudo handle means whichever thread is calling, so it is matched before the table lookup.
  if (handle == kvn::platform::current_thread_pseudo_handle()) return kvn::platform::thread_object::current();
  return kvn::platform::handle_table::instance().get_as<kvn::platform::thread_object>(handle);
}

}  // namespace

NTSTATUS NtSetInformationThread(HANDLE thread, THREADINFOCLASS information_class, PVOID information, ULONG length) {
  auto object = thread_of(thread);
  if (!object) return STATUS_INVALID_HANDLE;
  switch (information_class) {
    case ThreadBasePriority: {
      if (information == nullptr || length != sizeof(LONG)) return STATUS_INFO_LENGTH_MISMATCH;
      LONG priority = *static_cast<const LONG*>(information);
      if (object->set_priority(priority)) return STATUS_SUCCESS;
      // errno is meaningful only right after set_priority returned false: EINVAL marks an unknown
      // priority, other values a thread that could not be brought back to normal.
      return errno == EINVAL ? STATUS_INVALID_PARAMETER : STATUS_ACCESS_DENIED;
    }
    case ThreadIoPriority: {
      if (information == nullptr || length != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
      ULONG level = *static_cast<const ULONG*>(information);
      // ULONG is unsigned, so this one test bounds the level to 0..3 before the cast to int;
      // 0xFFFFFFFF is refused too.
      if (level > 3) return STATUS_INVALID_PARAMETER;
      return object->set_io_priority(static_cast<int>(level)) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    }
    case ThreadPagePriority: {
      if (information == nullptr || length != sizeof(PAGE_PRIORITY_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      ULONG level = static_cast<const PAGE_PRIORITY_INFORMATION*>(information)->PagePriority;
      return level <= 5 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    default: return STATUS_INVALID_INFO_CLASS;
  }
}
