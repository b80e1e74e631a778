// The program's exports for the modules loaded into it. Linked into a program
// only through kvn_export_connectors() (framework/core/CMakeLists.txt).
#include "framework/core/connectors.h"
#include "framework/core/globals.h"
#include "platform/system/heap.h"

extern "C" {

void* kvn_process_storage_allocate_connector(HANDLE heap, DWORD flags, SIZE_T bytes) {
  return HeapAlloc(heap, flags, bytes);
}

BOOL kvn_process_storage_deallocate_connector(HANDLE heap, DWORD flags, void* block) {
  return HeapFree(heap, flags, block);
}

kvn::storage::callback_cookie_holder_ifc* onexit_register_connector_korvane_2(void (*callback)(void*),
                                                                             kvn::storage::callback_data* data,
                                                                             HINSTANCE module, unsigned int priority) {
  // The store exists only once the program's statics are initialised.
  if (kvn::globals::start_tick == 0) return nullptr;
  auto store = kvn::storage::detail::get_on_exit_callback_store();
  auto holder = std::make_unique<kvn::storage::callback_cookie_holder>();
  holder->cookie = store->add([callback, data] { callback(data); }, module, static_cast<std::int32_t>(priority));
  return holder.release();
}
}
