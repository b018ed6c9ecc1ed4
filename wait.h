// The platform boundary of waiting and waking on a 32-bit word of a section.
// Each platform file (wait_posix.cc, wait_win32.cc) implements all of it;
// nothing here names a system type.
#ifndef VESNARA_WAIT_H_
#define VESNARA_WAIT_H_

#include <cstdint>

// A word of a section: where this process maps it, and where it lies in the
// section, for systems that find waiters by section rather than by memory.
struct WaitWord {
  int32_t* address;
  const char* sectionName;
  uint64_t offset;
};

enum class WaitResult { kOk, kNotEqual, kTimedOut, kCancelled, kFailed };

// Lets another thread end one wait early. Opaque; one per wait.
struct WaitCanceller;

// Returns null when the system is out of resources.
WaitCanceller* NewWaitCanceller();
void DeleteWaitCanceller(WaitCanceller* canceller);

// Blocks while the word holds `value`, until a wake on it, `timeoutNs` (negative:
// forever) or, with a canceller, its cancellation. With `checked`, the caller
// saw the value already, and a changed word counts as woken. kOk may come
// without a wake. kFailed leaves the system error set.
WaitResult WaitOnWord(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked,
                      WaitCanceller* canceller);

// Called once when an asynchronous wait ends, on a thread of the platform's.
using WaitDone = void (*)(void* context, WaitResult result);

// Waits as WaitOnWord does with `checked`, without blocking the caller: `done`
// comes later on another thread, exactly once, also after a cancel. Returns
// false with the system error set, and then never calls `done`.
bool StartAsyncWait(const WaitWord& word, int32_t value, int64_t timeoutNs,
                    WaitCanceller* canceller, WaitDone done, void* context);

// Ends the wait that uses `canceller` (kCancelled), or keeps it from starting.
// Returns once that wait touches the word no more; never calls `done` on
// this thread. Never fails.
void CancelWait(WaitCanceller* canceller, const WaitWord& word);

// Wakes up to `count` waiters on the word. Returns how many woke, or -1 with
// the system error set.
int64_t WakeWord(const WaitWord& word, uint32_t count);

// Lets the platform's waiting threads go, once no asynchronous wait is
// pending and none will start: the library may be unloaded next.
void StopAsyncWaits();

#endif  // VESNARA_WAIT_H_
