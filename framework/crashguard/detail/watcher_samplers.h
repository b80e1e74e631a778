// Processor and disk load samples of the process watcher, and the system busy
// test built on them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::crashguard::detail {

struct ProcessorSample {
  std::uint32_t tick = 0;  // 0: no sample
  std::uint64_t system_idle = 0;
  std::uint64_t system_kernel = 0;  // includes idle time
  std::uint64_t system_user = 0;
  std::uint64_t process_kernel = 0;
  std::uint64_t process_user = 0;
};

class ProcessorSampler {
 public:
  ProcessorSampler() = default;
  ProcessorSampler(const ProcessorSampler&) = delete;
  ProcessorSampler& operator=(const ProcessorSampler&) = delete;
  ~ProcessorSampler();

  // Duplicates the process handle, reads the number of processors and takes a
  // first sample; a failed duplication leaves the error set.
  void Open();
  // Takes a sample when at least 500 ms have passed since the last one; failed
  // reads leave the samples unchanged.
  void Sample();

  std::uint32_t error = 0;
  std::uint32_t processors = 0;
  HANDLE process = nullptr;
  ProcessorSample previous;
  ProcessorSample current;
};

struct DiskSample {
  std::uint32_t tick = 0;  // 0: no sample
  std::uint64_t read_time = 0;
  std::uint64_t write_time = 0;
  std::uint64_t query_time = 0;
  std::uint64_t idle_time = 0;
};

class DiskSampler {
 public:
  DiskSampler() = default;
  DiskSampler(const DiskSampler&) = delete;
  DiskSampler& operator=(const DiskSampler&) = delete;
  // Switches the disk's counting off and closes the disk.
  ~DiskSampler();

  // Opens the physical disk of a drive letter (error 15 when the drive or its disk
  // can't be opened), makes sure the disk counters are on under an administrator
  // account and takes a first sample.
  void Open(wchar_t drive_letter);
  void Sample();

  wchar_t drive_letter = 0;
  HANDLE disk = INVALID_HANDLE_VALUE;
  std::uint32_t error = 0;
  DiskSample previous;
  DiskSample current;
};

// True when the processor or the disk is busy.
bool IsSystemBusy(const ProcessorSampler& processor, const DiskSampler& disk);

}  // namespace kvn::crashguard::detail
