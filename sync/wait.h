// The platform boundary of waiting and waking on a 32-bit word of a section.
// Each platform (wait_posix.cc with its Linux ways, wait_win32.cc) implements
// all of it; nothing here names a system type.
#ifndef VESNARA_WAIT_H_
#define VESNARA_WAIT_H_

#include <cstddef>
#include <cstdint>

// A word of a section: where this process maps it, and where it lies in the
// section, for systems that find waiters by section rather than by memory.
struct WaitWord {
  int32_t* address;
  const char* sectionName;
  uint64_t offset;
};

enum class WaitResult { kOk, kNotEqual, kTimedOut, kCancelled, kFailed };

// Blocks the calling thread while the word holds `value`, until a wake on it
// or `timeoutNs` (negative: forever). With `checked`, the caller saw the value
// already, and a changed word counts as woken. kOk may come without a wake.
// kFailed leaves the system error set.
WaitResult WaitOnWord(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked);

// Waits as WaitOnWord does, as one waiter throughout, and asks
// `keepOn(data)` on the calling thread every `sliceNs` whether to go on:
// kCancelled when it says no, and a wake that came meanwhile goes to another
// waiter.
WaitResult WaitOnWordWhile(const WaitWord& word, int32_t value, int64_t timeoutNs, int64_t sliceNs,
                           bool (*keepOn)(void*), void* data);

// Wakes up to `count` waiters on the word. Returns how many woke, or -1 with
// the system error set.
int64_t WakeWord(const WaitWord& word, uint32_t count);

// ---- asynchronous waits ------------------------------------------------------

// The pending asynchronous waits of one thread and its event loop. Opaque.
struct WaitQueue;

// Names one pending wait of a queue.
using AsyncWaitId = uint64_t;

// Called exactly once for each started wait that no cancel took away: on the
// loop's own thread during one of its turns (`onLoop`), or on a thread of ours.
using WaitDone = void (*)(void* context, WaitResult result, bool onLoop);

// A queue for the waits started on the calling thread, whose event loop is
// `eventLoop` (the host's uv_loop_t where it has one, else null). Returns
// null with the system error set.
WaitQueue* NewWaitQueue(void* eventLoop, WaitDone done);

// Waits as WaitOnWord does with `checked`, without blocking the caller for
// more than a short, bounded time; `*id` names the wait. Returns false with
// the system error set, and then never calls done for it. The word must stay
// mapped until done comes or a cancel returns. On the queue's thread.
bool StartAsyncWait(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                    void* context, AsyncWaitId* id);

// Ends a wait early, from any thread. True: the wait is gone and done never
// comes for it. False: done has come or is on its way, with its own result.
// Either way no thread of ours touches the word once this returns. A queue
// whose waits complete on its loop touches no word after the start, and off
// its thread it leaves the wait to its end or to DeleteWaitQueue. Never fails.
bool CancelAsyncWait(WaitQueue* queue, AsyncWaitId id);

// Ends several waits early at once, as CancelAsyncWait does each, and says
// in `cancelled[i]` what it would have returned for `ids[i]`. A wake that
// reached one of them goes to a waiter that is not one of them. Never fails.
void CancelAsyncWaits(WaitQueue* queue, const AsyncWaitId* ids, size_t count, bool* cancelled);

// Whether the queue's pending waits keep its loop alive. Queues whose waits
// complete on threads of ours leave that to the caller. On the queue's thread.
void KeepLoopAlive(WaitQueue* queue, bool alive);

// Ends every wait of the queue without calling done. Returns once no thread
// of ours touches their words or calls done for them. Never fails.
void CancelAllAsyncWaits(WaitQueue* queue);

// Frees a queue whose waits were all cancelled, and then calls `deleted`
// with `data`: at once, or on a later turn of the loop. On the queue's thread.
void DeleteWaitQueue(WaitQueue* queue, void (*deleted)(void*), void* data);

// Lets the platform's threads go once no queue is left, and returns when
// they have finished: the library may be unloaded next.
void StopAsyncWaits();

// How the queue waits, a short name for tests and benchmarks ("io_uring",
// "futex_waitv", "futex", "threads"...). Never fails.
const char* WaitQueueMethod(const WaitQueue* queue);

#endif  // VESNARA_WAIT_H_
