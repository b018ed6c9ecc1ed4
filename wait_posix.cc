// Linux waits: shared futexes on the mapped word itself. The kernel keys a
// futex in a shared file mapping on the file and offset, so views at other
// addresses, other processes and plain futex calls in C meet here.
#include "wait.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// Our waits take wakes with bit 0; cancellable ones also take bit 1, which is
// what cancelling wakes, so that cancelling never ends a synchronous wait.
const uint32_t kWakeBit = 1;
const uint32_t kCancelBit = 2;

enum State { kIdle, kInside, kDone };

// Cancels count up, so that a cancellable wait woken by another wait's
// cancel can tell and sleep again.
std::atomic<uint64_t> cancelEpoch{0};

long Futex(int32_t* address, int op, int32_t value, const struct timespec* timeout,
           uint32_t bitset) {
  return syscall(SYS_futex, address, op, value, timeout, nullptr, bitset);
}

}  // namespace

struct WaitCanceller {
  std::atomic<bool> cancelled{false};
  std::atomic<int> state{kIdle};
};

WaitCanceller* NewWaitCanceller() { return new WaitCanceller(); }

void DeleteWaitCanceller(WaitCanceller* canceller) { delete canceller; }

WaitResult WaitOnWord(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked,
                      WaitCanceller* canceller) {
  if (canceller != nullptr) {
    int idle = kIdle;
    if (!canceller->state.compare_exchange_strong(idle, kInside)) return WaitResult::kCancelled;
  }
  struct timespec deadline;
  if (timeoutNs >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t at = static_cast<int64_t>(deadline.tv_nsec) + timeoutNs % 1000000000;
    deadline.tv_sec += static_cast<time_t>(timeoutNs / 1000000000 + at / 1000000000);
    deadline.tv_nsec = static_cast<long>(at % 1000000000);
  }
  uint32_t bits = canceller != nullptr ? kWakeBit | kCancelBit : kWakeBit;
  WaitResult result;
  for (;;) {
    if (canceller != nullptr && canceller->cancelled.load()) {
      result = WaitResult::kCancelled;
      break;
    }
    uint64_t epoch = cancelEpoch.load();
    // The bitset form takes an absolute deadline on the monotonic clock.
    long status = Futex(word.address, FUTEX_WAIT_BITSET, value, timeoutNs >= 0 ? &deadline : nullptr,
                        bits);
    int error = errno;
    if (status == 0) {
      if (canceller != nullptr && canceller->cancelled.load()) {
        result = WaitResult::kCancelled;
        break;
      }
      if (canceller != nullptr && cancelEpoch.load() != epoch &&
          __atomic_load_n(word.address, __ATOMIC_SEQ_CST) == value)
        continue;
      result = WaitResult::kOk;
      break;
    }
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      result = checked ? WaitResult::kOk : WaitResult::kNotEqual;
      break;
    }
    if (error == ETIMEDOUT) {
      result = WaitResult::kTimedOut;
      break;
    }
    errno = error;
    result = WaitResult::kFailed;
    break;
  }
  int error = errno;
  if (canceller != nullptr) canceller->state.store(kDone);
  errno = error;
  return result;
}

void CancelWait(WaitCanceller* canceller, const WaitWord& word) {
  canceller->cancelled.store(true);
  int idle = kIdle;
  if (canceller->state.compare_exchange_strong(idle, kDone)) return;
  cancelEpoch.fetch_add(1);
  // The waiter may be just short of the kernel: wake until it has left.
  while (canceller->state.load() == kInside) {
    Futex(word.address, FUTEX_WAKE_BITSET, INT_MAX, nullptr, kCancelBit);
    sched_yield();
  }
}

int64_t WakeWord(const WaitWord& word, uint32_t count) {
  int32_t wakes = count > INT_MAX ? INT_MAX : static_cast<int32_t>(count);
  // Plain FUTEX_WAKE, as a C peer makes it: it wakes every bitset.
  long woken = Futex(word.address, FUTEX_WAKE, wakes, nullptr, 0);
  return woken < 0 ? -1 : woken;
}

namespace {

struct ThreadStart {
  void (*run)(void*);
  void* argument;
};

void* RunThread(void* data) {
  ThreadStart start = *static_cast<ThreadStart*>(data);
  delete static_cast<ThreadStart*>(data);
  start.run(start.argument);
  return nullptr;
}

bool StartThread(void (*run)(void*), void* argument) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // A waiter needs little stack, and a thousand of them must fit anywhere.
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Signals are the host's business, not a waiter's.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  ThreadStart* start = new ThreadStart{run, argument};
  int error = pthread_create(&thread, &attributes, RunThread, start);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    errno = error;
    return false;
  }
  return true;
}

// A futex holds its thread, so each pending wait has a thread of ours; they
// are kept for the next waits a while, and never come from libuv's pool.
struct AsyncWait {
  WaitWord word;
  int32_t value;
  int64_t timeoutNs;
  WaitCanceller* canceller;
  WaitDone done;
  void* context;
};

std::mutex poolLock;
std::condition_variable poolSignal;
std::condition_variable poolEmpty;
std::deque<AsyncWait>* poolQueue = nullptr;
int poolThreads = 0;
int poolIdle = 0;
int poolClaims = 0;
bool poolStopping = false;

void PoolThread(void*) {
  std::unique_lock<std::mutex> hold(poolLock);
  for (;;) {
    if (!poolQueue->empty()) {
      AsyncWait wait = poolQueue->front();
      poolQueue->pop_front();
      hold.unlock();
      WaitResult result = WaitOnWord(wait.word, wait.value, wait.timeoutNs, true, wait.canceller);
      wait.done(wait.context, result);
      hold.lock();
      continue;
    }
    if (poolStopping) break;
    poolIdle++;
    // Idle threads go after a while; a burst of waits leaves no crowd behind.
    poolSignal.wait_for(hold, std::chrono::seconds(10),
                        [] { return poolClaims > 0 || poolStopping; });
    if (poolClaims > 0) {
      poolClaims--;
      continue;
    }
    poolIdle--;
    break;
  }
  poolThreads--;
  poolEmpty.notify_all();
}

}  // namespace

bool StartAsyncWait(const WaitWord& word, int32_t value, int64_t timeoutNs,
                    WaitCanceller* canceller, WaitDone done, void* context) {
  std::lock_guard<std::mutex> hold(poolLock);
  if (poolQueue == nullptr) poolQueue = new std::deque<AsyncWait>();
  poolQueue->push_back(AsyncWait{word, value, timeoutNs, canceller, done, context});
  if (poolIdle > 0) {
    poolIdle--;
    poolClaims++;
    poolSignal.notify_one();
    return true;
  }
  poolThreads++;
  if (StartThread(PoolThread, nullptr)) return true;
  int error = errno;
  poolThreads--;
  poolQueue->pop_back();
  errno = error;
  return false;
}

void StopAsyncWaits() {
  std::unique_lock<std::mutex> hold(poolLock);
  poolStopping = true;
  poolSignal.notify_all();
  poolEmpty.wait(hold, [] { return poolThreads == 0; });
  poolStopping = false;
  poolIdle = 0;
  poolClaims = 0;
  delete poolQueue;
  poolQueue = nullptr;
}
