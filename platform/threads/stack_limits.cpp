#include "platform/threads/stack_limits.h"

#include <pthread.h>

void GetCurrentThreadStackLimits(ULONG_PTR* low_limit, ULONG_PTR* high_limit) {
  ULONG_PTR low = 0, high = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
      low = reinterpret_cast<ULONG_PTR>(base);
      high = low + size;
    }
    pthread_attr_destroy(&attributes);
  }
  if (low_limit != nullptr) *low_limit = low;
  if (high_limit != nullptr) *high_limit = high;
}
