// Bounds of a transfer beyond the WinHTTP send and receive time-outs. Those restart
// with every byte, so a peer that trickles (a byte a minute) would hold a request
// without end. Two further bounds hold for the synchronous and the asynchronous
// transport:
// - the answer: from the end of the request body to the last byte of the answer at
//   most the receive time-out (HttpSettings::TimeoutMs) in all;
// - the upload's progress: it fails when fewer than `progress_bytes` of the body
//   were accepted in the last `progress_window_ms`, so a large body on a slow but
//   moving link still goes through.
// Past either the request fails with ERROR_WINHTTP_TIMEOUT (12002).
#pragma once

#include <cstdint>
#include <optional>

namespace kvn::net {

struct TransferBounds {
  std::int64_t answer_total_ms = 3600000;
  std::int64_t progress_bytes = 65536;
  std::int64_t progress_window_ms = 600000;
};

// The upload's progress bound: at least 64 KiB accepted in every 10 minutes.
inline constexpr std::int64_t upload_progress_bytes = 65536;
inline constexpr std::int64_t upload_progress_window_ms = 600000;

// The bounds of a request whose receive time-out is `receive_timeout_ms`. A test
// may make them tighter, never looser: in process with SetTransferBoundsForTesting,
// for a program it starts with the environment variable KVN_TEST_TRANSFER_BOUNDS
// ("answer_ms,progress_bytes,progress_window_ms").
TransferBounds CurrentTransferBounds(std::int64_t receive_timeout_ms);

// Test hook: bounds for every later request of the process (nullopt: the defaults).
void SetTransferBoundsForTesting(std::optional<TransferBounds> bounds);

}  // namespace kvn::net
