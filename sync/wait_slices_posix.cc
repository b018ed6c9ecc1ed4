// What waits on systems whose waiters keep no place in line build from the
// single calls: a blocking wait that its caller can stop, in slices of
// WaitOnWord, each a wait of its own; several cancels, one by one.
#include "sync/wait.h"

#include <chrono>

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WaitResult WaitOnWordWhile(const WaitWord& word, int32_t value, int64_t timeoutNs, int64_t sliceNs,
                           bool (*keepOn)(void*), void* data) {
  int64_t started = SteadyNs();
  for (bool checked = false;; checked = true) {
    int64_t left = timeoutNs < 0 ? -1 : timeoutNs - (SteadyNs() - started);
    if (left < 0 && timeoutNs >= 0) left = 0;
    bool last = left >= 0 && left <= sliceNs;
    WaitResult result = WaitOnWord(word, value, last ? left : sliceNs, checked);
    if (result == WaitResult::kTimedOut && !last && keepOn(data)) continue;
    if (result == WaitResult::kTimedOut && !last) return WaitResult::kCancelled;
    // A wake that came as the caller stopped is handed on: nobody would see it.
    if (result == WaitResult::kOk && !keepOn(data)) {
      WakeWord(word, 1);
      return WaitResult::kCancelled;
    }
    return result;
  }
}

void CancelAsyncWaits(WaitQueue* queue, const AsyncWaitId* ids, size_t count, bool* cancelled) {
  for (size_t i = 0; i < count; i++) cancelled[i] = CancelAsyncWait(queue, ids[i]);
}
