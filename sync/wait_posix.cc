// Linux waits: shared futexes on the mapped word itself. The kernel keys a
// futex in a shared file mapping on the file and offset, so views at other
// addresses, other processes and plain futex calls in C meet here.
//
// Asynchronous waits take one of three ways, the best the system allows:
// - "io_uring" (wait_io_uring_linux.cc): each wait is a futex wait of an
//   io_uring of the loop's own, whose completions the loop polls; no thread
//   stands between a wake and the loop, and each wait is its own waiter in
//   the kernel.
// - "futex_waitv" (wait_threads_linux.cc): waiter threads of ours, each
//   sleeping on up to 127 words.
// - "futex" (wait_threads_linux.cc): a thread of ours per pending wait, for
//   kernels before 5.16.
// This file holds the boundary, which picks the way, and the blocking wait.
#include "sync/wait.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sync/wait_linux.h"

long Futex(int32_t* address, int op, int32_t value, const struct timespec* timeout,
           uint32_t bitset) {
  return syscall(SYS_futex, address, op, value, timeout, nullptr, bitset);
}

int64_t Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t DeadlineAfter(int64_t timeoutNs) {
  if (timeoutNs < 0) return INT64_MAX;
  int64_t now = Now();
  return timeoutNs > INT64_MAX - now ? INT64_MAX : now + timeoutNs;
}

struct timespec Timespec(int64_t ns) {
  struct timespec at;
  at.tv_sec = static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  return at;
}

WaitResult FromError(int error, bool checked) {
  if (error == EAGAIN) return checked ? WaitResult::kOk : WaitResult::kNotEqual;
  if (error == ETIMEDOUT) return WaitResult::kTimedOut;
  errno = error;
  return WaitResult::kFailed;
}

WaitResult WaitOnWord(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked) {
  // The kernel restarts a sleep that task work interrupts (the completions of
  // this thread's io_uring) and compares the word again: only this look tells
  // the value at the call, and a change that the kernel finds came after it.
  if (!checked && __atomic_load_n(word.address, __ATOMIC_SEQ_CST) != value) return WaitResult::kNotEqual;
  int64_t deadline = DeadlineAfter(timeoutNs);
  struct timespec at = Timespec(deadline);
  for (;;) {
    // The bitset form takes an absolute deadline on the monotonic clock.
    long status = Futex(word.address, FUTEX_WAIT_BITSET, value,
                        deadline == INT64_MAX ? nullptr : &at, kWakeBit);
    if (status == 0) return WaitResult::kOk;
    if (errno != EINTR) return FromError(errno, true);
  }
}

WaitResult WaitOnWordWhile(const WaitWord& word, int32_t value, int64_t timeoutNs, int64_t sliceNs,
                           bool (*keepOn)(void*), void* data) {
  // A thread of ours sleeps on the word for the whole wait.
  bool started;
  WaitResult result = WaitOnThread(word, value, timeoutNs, sliceNs, keepOn, data, &started);
  if (started || result == WaitResult::kNotEqual) return result;
  // None to be had: sleep here in slices, off the word between two of them.
  int64_t deadline = DeadlineAfter(timeoutNs);
  for (bool checked = false;; checked = true) {
    int64_t left = deadline == INT64_MAX ? -1 : deadline - Now();
    if (left < 0 && deadline != INT64_MAX) left = 0;
    bool last = left >= 0 && left <= sliceNs;
    result = WaitOnWord(word, value, last ? left : sliceNs, checked);
    if (result == WaitResult::kTimedOut && !last) {
      if (keepOn(data)) continue;
      return WaitResult::kCancelled;
    }
    // A wake that came as the caller stopped is handed on: nobody would see it.
    if (result == WaitResult::kOk && !keepOn(data)) {
      WakeWord(word, 1);
      return WaitResult::kCancelled;
    }
    return result;
  }
}

int64_t WakeWord(const WaitWord& word, uint32_t count) {
  int32_t wakes = count > INT_MAX ? INT_MAX : static_cast<int32_t>(count);
  // Plain FUTEX_WAKE, as a C peer makes it: it wakes every bitset.
  long woken = Futex(word.address, FUTEX_WAKE, wakes, nullptr, 0);
  return woken < 0 ? -1 : woken;
}
// ---- the boundary ----------------------------------------------------------------

WaitQueue* NewWaitQueue(void* eventLoop, WaitDone done) {
  WaitQueue* queue = new WaitQueue();
  queue->done = done;
  queue->owner = pthread_self();
  queue->ring = eventLoop != nullptr && OpenRingQueue(queue, eventLoop);
  if (!queue->ring) ChooseThreadWay();
  return queue;
}

bool StartAsyncWait(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                    void* context, AsyncWaitId* id) {
  if (queue->ring) return StartOnRing(queue, word, value, timeoutNs, context, id);
  return StartOnThread(queue, word, value, timeoutNs, context, id);
}

void CancelAsyncWaits(WaitQueue* queue, const AsyncWaitId* ids, size_t count, bool* cancelled) {
  // Each cancel ends its own wait exactly, so one after another is the same as together.
  for (size_t i = 0; i < count; i++) cancelled[i] = CancelAsyncWait(queue, ids[i]);
}

bool CancelAsyncWait(WaitQueue* queue, AsyncWaitId id) {
  if (!queue->ring) return CancelOnThread(id);
  if (pthread_equal(queue->owner, pthread_self())) CancelOnRing(queue, id);
  return false;
}

void KeepLoopAlive(WaitQueue* queue, bool alive) {
  if (queue->ring) KeepRingAlive(queue, alive);
}

void CancelAllAsyncWaits(WaitQueue* queue) {
  // Closing the ring ends its waits in the kernel.
  if (queue->ring) CloseRing(queue);
  else CancelAllOnThreads(queue);
}

void DeleteWaitQueue(WaitQueue* queue, void (*deleted)(void*), void* data) {
  if (queue->ring) {
    DeleteRingQueue(queue, deleted, data);
    return;
  }
  delete queue;
  if (deleted != nullptr) deleted(data);
}

void StopAsyncWaits() { StopWaiterThreads(); }

const char* WaitQueueMethod(const WaitQueue* queue) {
  return queue->ring ? "io_uring" : ThreadWayName();
}
