// System information, the shared user-data page and the debugger-output sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/debug_output.h"
#include "platform/base/errors.h"
#include "platform/loader/ntdll.h"
#include "platform/system/system_info.h"
#include "platform/system/user_shared_data.h"

namespace {

// Joins the two halves into one count of 100 ns units: high 1 and low 5 give 4294967301. The high
// half is widened before the shift, since a 32-bit value can't be shifted by 32.
ULONGLONG as_number(const FILETIME& t) { return (ULONGLONG{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

TEST(UserSharedDataTest, FixedAddressHoldsTheMachinesFacts) {
  // The reads below go straight to fixed addresses and would fault without the mapping, so a
  // failure ends the test here. They are volatile so that each one really loads from the page.
  ASSERT_TRUE(kvn::platform::map_user_shared_data());
  EXPECT_EQ(*reinterpret_cast<const volatile USHORT*>(0x7FFE026A), PROCESSOR_ARCHITECTURE_AMD64);
  // Major version, minor version and build number at their fixed offsets: 10.0.19045.
  EXPECT_EQ(*reinterpret_cast<const volatile ULONG*>(0x7FFE026C), 10u);
  EXPECT_EQ(*reinterpret_cast<const volatile ULONG*>(0x7FFE0270), 0u);
  EXPECT_EQ(*reinterpret_cast<const volatile ULONG*>(0x7FFE0260), 19045u);
  EXPECT_EQ(kvn::platform::user_shared_data(), reinterpret_cast<const BYTE*>(0x7FFE0000));
}

TEST(SystemInfoTest, DescribesTheHost) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.u.s.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
  // The affinity mask has 64 bits, one for each processor, so the count stops there: a host with
  // 96 processors reports 64.
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(std::min(64L, sysconf(_SC_NPROCESSORS_ONLN))));
  EXPECT_EQ(std::popcount(info.dwActiveProcessorMask), static_cast<int>(info.dwNumberOfProcessors));
  EXPECT_GT(info.wProcessorLevel, 0);

  SYSTEM_BASIC_INFORMATION basic{};
  ULONG length = 0;
  // Ten bytes are too few for the structure: the call fails but still reports the size it needs.
  EXPECT_EQ(NtQuerySystemInformation(SystemBasicInformation, &basic, 10, &length), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(length, sizeof(basic));
  ASSERT_EQ(NtQuerySystemInformation(SystemBasicInformation, &basic, sizeof(basic), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<DWORD>(basic.NumberOfProcessors), info.dwNumberOfProcessors);
  // Both interfaces have to name the same highest user address.
  EXPECT_EQ(basic.MaximumUserModeAddress, reinterpret_cast<ULONG_PTR>(info.lpMaximumApplicationAddress));
  SYSTEM_PROCESSOR_INFORMATION processor{};
  ASSERT_EQ(NtQuerySystemInformation(SystemProcessorInformation, &processor, sizeof(processor), nullptr), STATUS_SUCCESS);
  EXPECT_EQ(processor.ProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
}

TEST(SystemInfoTest, ProcessorCoresCoverEveryProcessorOnce) {
  DWORD length = 0;
  // The first call has no buffer and only learns the size in bytes; the second one fills a buffer
  // of that size.
  EXPECT_FALSE(GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GE(length, sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX));
  std::vector<BYTE> buffer(length);
  auto* records = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data());
  ASSERT_TRUE(GetLogicalProcessorInformationEx(RelationProcessorCore, records, &length));
  KAFFINITY seen = 0;
  int logical = 0;
  // Records differ in length, so the walk steps by the size stored in each record and not by the
  // size of the type.
  for (DWORD offset = 0; offset < length;) {
    auto* r = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data() + offset);
    EXPECT_EQ(r->Relationship, RelationProcessorCore);
    // A bit already seen would mean that two cores claim the same processor.
    EXPECT_EQ(seen & r->u.Processor.GroupMask[0].Mask, 0u);
    seen |= r->u.Processor.GroupMask[0].Mask;
    // A core adds as many processors as its mask has bits. Masks 0011 and 1100 are two cores with
    // four processors, and leave 1111 in `seen`.
    logical += std::popcount(r->u.Processor.GroupMask[0].Mask);
    offset += r->Size;
  }
  EXPECT_EQ(logical, std::min(64L, sysconf(_SC_NPROCESSORS_ONLN)));
  // The buffer is the same one that has just worked, so the refusal is about the relation asked
  // for and not about the size.
  EXPECT_FALSE(GetLogicalProcessorInformationEx(RelationCache, records, &length));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(SystemInfoTest, MemoryStatusAndSystemTimes) {
  MEMORYSTATUSEX status{};
  // The caller states the structure's size in this field. It is 64 bytes, so 60 is refused.
  status.dwLength = 60;
  EXPECT_FALSE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  status.dwLength = sizeof(status);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  // The page-file total is a commit limit that counts physical memory too, so it can't be the
  // smaller one.
  EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
  EXPECT_LT(status.ullAvailVirtual, status.ullTotalVirtual);

  // These are running totals, so a second reading may equal the first but never fall below it. Two
  // readings in a row may well be equal, hence no strict comparison between them.
  FILETIME idle1, kernel1, user1, idle2, kernel2, user2;
  ASSERT_TRUE(GetSystemTimes(&idle1, &kernel1, &user1));
  ASSERT_TRUE(GetSystemTimes(&idle2, &kernel2, &user2));
  EXPECT_GE(as_number(kernel1), as_number(idle1)) << "kernel time includes idle time";
  EXPECT_GE(as_number(idle2), as_number(idle1));
  EXPECT_GE(as_number(user2), as_number(user1));
  EXPECT_GT(as_number(user1) + as_number(kernel1), 0u);
}

TEST(SystemInfoTest, NoDebuggerUnderTest) { EXPECT_FALSE(IsDebuggerPresent()); }

TEST(DebugOutputTest, ListenersReceiveNarrowAndWideText) {
  std::vector<std::string> received;
  // The text arrives as a view, so the listener copies it into a string of its own.
  const int id = kvn::platform::add_debug_output_listener([&](std::string_view text) { received.emplace_back(text); });
  OutputDebugStringA("narrow\n");
  OutputDebugStringW(L"wide \u00e9\n");
  // The listener refers to the local vector, so it has to be gone before the test returns.
  kvn::platform::remove_debug_output_listener(id);
  OutputDebugStringA("after removal");
  // Comparing the whole list checks the order, the UTF-8 form of the wide text (U+00E9 becomes C3
  // A9) and that nothing came in after the removal.
  EXPECT_EQ(received, (std::vector<std::string>{"narrow\n", "wide \xc3\xa9\n"}));
}

}  // namespace
