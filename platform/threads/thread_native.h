// The native thread-information call that adjusts a thread's scheduling:
// NtSetInformationThread with the base priority (3), I/O priority (22) and page
// priority (24) classes. Differences from Windows: other classes give
// STATUS_INVALID_INFO_CLASS; Linux has no page priority, so class 24 is checked and
// accepted without effect; I/O priorities map to the idle class (0), best effort
// at its lowest level (1), the default (2) and best effort at its highest level (3).
#pragma once

#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"

using THREADINFOCLASS = int;
constexpr THREADINFOCLASS ThreadBasePriority = 3;
constexpr THREADINFOCLASS ThreadIoPriority = 22;
constexpr THREADINFOCLASS ThreadPagePriority = 24;

struct PAGE_PRIORITY_INFORMATION {
  ULONG PagePriority;
};

NTSTATUS NtSetInformationThread(HANDLE thread, THREADINFOCLASS information_class, PVOID information, ULONG length);
