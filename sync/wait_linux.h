// What the Linux wait files share: the queue of a thread's asynchronous
// waits and a few helpers. wait_posix.cc holds the boundary and the blocking
// wait, wait_threads_linux.cc the waiter threads ("futex_waitv", "futex"),
// wait_io_uring_linux.cc the io_uring way.
#ifndef VESNARA_WAIT_LINUX_H_
#define VESNARA_WAIT_LINUX_H_

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include <cstdint>

#include "sync/wait.h"

struct Member;
struct RingSet;

struct WaitQueue {
  bool ring;
  WaitDone done;
  // Waits on threads of ours, newest first.
  Member* members = nullptr;
  // The io_uring way: its rings, waits and deadlines.
  pthread_t owner;
  RingSet* uring = nullptr;
  void* poll = nullptr;
  void (*deleted)(void*) = nullptr;
  void* deletedData = nullptr;
};

// Our own waits take wakes with bit 0; a thread of the "futex" way also
// takes one other bit, which only a cancel of its wait sets.
const uint32_t kWakeBit = 1;

long Futex(int32_t* address, int op, int32_t value, const struct timespec* timeout,
           uint32_t bitset);
int64_t Now();
// A deadline on the monotonic clock, in nanoseconds; INT64_MAX for none.
int64_t DeadlineAfter(int64_t timeoutNs);
struct timespec Timespec(int64_t ns);
WaitResult FromError(int error, bool checked);

// Waiter threads, in wait_threads_linux.cc.
void ChooseThreadWay();
bool StartOnThread(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                   void* context, AsyncWaitId* id);
bool CancelOnThread(AsyncWaitId id);
void CancelAllOnThreads(WaitQueue* queue);
void StopWaiterThreads();
const char* ThreadWayName();
// WaitOnWordWhile on a thread of ours; `*started` false when none could take
// the wait (and then kNotEqual, or kFailed with the system error set).
WaitResult WaitOnThread(const WaitWord& word, int32_t value, int64_t timeoutNs, int64_t sliceNs,
                        bool (*keepOn)(void*), void* data, bool* started);

// io_uring, in wait_io_uring_linux.cc. False: no ring, the queue waits on
// threads of ours.
bool OpenRingQueue(WaitQueue* queue, void* eventLoop);
bool StartOnRing(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                 void* context, AsyncWaitId* id);
void CancelOnRing(WaitQueue* queue, AsyncWaitId id);
void KeepRingAlive(WaitQueue* queue, bool alive);
void CloseRing(WaitQueue* queue);
void DeleteRingQueue(WaitQueue* queue, void (*deleted)(void*), void* data);

#endif  // VESNARA_WAIT_LINUX_H_
