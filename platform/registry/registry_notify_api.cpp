// RegNotifyChangeKeyValue: a one-shot watch of the notification engine that
// sets the caller's event. The watch holds the event object itself, so closing
// the event's handle before the change comes does no harm.
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_notify.h"

LONG RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent, BOOL fAsynchronous) {
  using namespace kvn::platform;
  // No caller waits inside the call; the synchronous form is not offered.
  if (!fAsynchronous) return static_cast<LONG>(ERROR_NOT_SUPPORTED);
  if (!hEvent) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  auto event = event_from_handle(hEvent);
  if (!event) return static_cast<LONG>(ERROR_INVALID_HANDLE);
  return registry_watch_key(hKey, bWatchSubtree != FALSE, dwNotifyFilter, [event] { event->set(); });
}
