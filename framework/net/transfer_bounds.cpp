/*
 * Works out the bounds of one request: the caller's receive time-out and the default upload
 * limits, narrowed by at most one override. An override set in process wins, and the environment
 * is read only when there is none; the two are not merged. The in-process override is the one
 * piece of shared state and is touched only under its mutex.
 */
#include "framework/net/transfer_bounds.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "framework/core/text_conversion.h"
#include "platform/system/environment.h"

namespace kvn::net {

namespace {

std::mutex g_lock;
std::optional<TransferBounds> g_testing;

// "answer_ms,progress_bytes,progress_window_ms" of the environment, when present and valid.
std::optional<TransferBounds> environment_bounds() {
  wchar_t buffer[128] = {};
  const DWORD length = GetEnvironmentVariableW(L"KVN_TEST_TRANSFER_BOUNDS", buffer, 128);
  // The call returns 0 for an unset variable and the needed size when the buffer is too small, so
  // 128 or more means that no usable text was copied.
  if (length == 0 || length >= 128) return std::nullopt;
  const std::string text = kvn::to_narrow(std::wstring(buffer, length));
  TransferBounds bounds;
  std::int64_t* fields[] = {&bounds.answer_total_ms, &bounds.progress_bytes, &bounds.progress_window_ms};
  std::size_t start = 0;
  for (std::int64_t* field : fields) {
    // The last piece has no comma after it, so the end falls back to the text's length.
    // "5000,1024,2000" gives pieces starting at 0, 5 and 10.
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string piece = text.substr(start, end - start);
    char* stop = nullptr;
    const long long value = std::strtoll(piece.c_str(), &stop, 10);
    // One bad number drops the whole override: "12x" stops at the x, and 0 or a negative value is
    // no bound.
    if (piece.empty() || *stop != '\0' || value <= 0) return std::nullopt;
    *field = value;
    start = end + 1;
  }
  return bounds;
}

}  // namespace

TransferBounds CurrentTransferBounds(std::int64_t receive_timeout_ms) {
  TransferBounds bounds;
  bounds.answer_total_ms = receive_timeout_ms;
  bounds.progress_bytes = upload_progress_bytes;
  bounds.progress_window_ms = upload_progress_window_ms;
  std::optional<TransferBounds> tighter;
  {
    // Copied under the lock, so that the environment is read without holding it.
    std::lock_guard guard(g_lock);
    tighter = g_testing;
  }
  if (!tighter) tighter = environment_bounds();
  // With a receive time-out of 30000 and an override of 90000,131072,60000 the answer bound stays
  // 30000, while the upload must move 131072 bytes in 60000 ms. A receive time-out of 0 or less
  // takes the override's answer bound whatever its size.
  if (tighter) {
    // Tighter only: a shorter answer bound, a shorter window, more bytes in it.
    if (bounds.answer_total_ms <= 0 || tighter->answer_total_ms < bounds.answer_total_ms)
      bounds.answer_total_ms = tighter->answer_total_ms;
    bounds.progress_window_ms = std::min(bounds.progress_window_ms, tighter->progress_window_ms);
    bounds.progress_bytes = std::max(bounds.progress_bytes, tighter->progress_bytes);
  }
  return bounds;
}

void SetTransferBoundsForTesting(std::optional<TransferBounds> bounds) {
  std::lock_guard guard(g_lock);
  g_testing = bounds;
}

}  // namespace kvn::net
