// Windows waits: named kernel objects of our own, derived from the section's
// name and the word's offset, so that every process that maps the section
// meets them and the section's bytes carry nothing of ours. Each word has a
// mutex, a semaphore that wakes, and a small mapping counting its waiters.
#include "wait.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct WordObjects {
  HANDLE lock;
  HANDLE wake;
  volatile LONG* waiters;
};

std::mutex objectsLock;
// Kept for the life of the process: a waiter's objects must outlive any wake.
std::map<uint64_t, WordObjects*>* objects = nullptr;

// FNV-1a: a collision only wakes a waiter that looks again.
uint64_t Hash(const char* name, uint64_t offset) {
  uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(name); *at != 0; at++) {
    hash = (hash ^ *at) * 1099511628211ULL;
  }
  for (int i = 0; i < 8; i++) hash = (hash ^ ((offset >> (8 * i)) & 0xff)) * 1099511628211ULL;
  return hash;
}

// Null with the last error set.
WordObjects* ObjectsOf(const WaitWord& word) {
  const char* name = word.sectionName;
  // "Local\x" is the section "x"; a global section's objects are global too.
  // Unprefixed names are the session's own, as "Local\" ones are.
  const char* scope = "";
  if (std::strncmp(name, "Local\\", 6) == 0) {
    name += 6;
  } else if (std::strncmp(name, "Global\\", 7) == 0) {
    name += 7;
    scope = "Global\\";
  }
  uint64_t hash = Hash(name, word.offset) ^ (scope[0] == 'G' ? 1 : 0);
  std::lock_guard<std::mutex> hold(objectsLock);
  if (objects == nullptr) objects = new std::map<uint64_t, WordObjects*>();
  auto found = objects->find(hash);
  if (found != objects->end()) return found->second;
  char base[96];
  std::snprintf(base, sizeof(base), "%svesnara-wait-%016llx", scope,
                static_cast<unsigned long long>(hash));
  std::string lockName = std::string(base) + "-lock";
  std::string wakeName = std::string(base) + "-wake";
  std::string countName = std::string(base) + "-count";
  HANDLE lock = CreateMutexA(NULL, FALSE, lockName.c_str());
  HANDLE wake = lock != NULL ? CreateSemaphoreA(NULL, 0, 0x7fffffff, wakeName.c_str()) : NULL;
  HANDLE count = wake != NULL ? CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                                   sizeof(LONG), countName.c_str())
                              : NULL;
  void* view = count != NULL ? MapViewOfFile(count, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)) : NULL;
  if (view == NULL) {
    DWORD error = GetLastError();
    if (count != NULL) CloseHandle(count);
    if (wake != NULL) CloseHandle(wake);
    if (lock != NULL) CloseHandle(lock);
    SetLastError(error);
    return nullptr;
  }
  // The handle stays open with the view: wine lets a name go with its last handle.
  WordObjects* made = new WordObjects{lock, wake, static_cast<volatile LONG*>(view)};
  (*objects)[hash] = made;
  return made;
}

enum State { kIdle, kInside, kDone };

DWORD Milliseconds(int64_t timeoutNs) {
  if (timeoutNs < 0) return INFINITE;
  int64_t ms = (timeoutNs + 999999) / 1000000;
  return ms >= 0xfffffffe ? 0xfffffffe : static_cast<DWORD>(ms);
}

}  // namespace

struct AsyncWait;

struct WaitCanceller {
  HANDLE event;
  std::atomic<bool> cancelled{false};
  std::atomic<int> state{kIdle};
  // Held while an asynchronous wait is set up, so that a cancel finds it whole.
  std::mutex lock;
  AsyncWait* async = nullptr;
};

WaitCanceller* NewWaitCanceller() {
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (event == NULL) return nullptr;
  WaitCanceller* canceller = new WaitCanceller();
  canceller->event = event;
  return canceller;
}

void DeleteWaitCanceller(WaitCanceller* canceller) {
  if (canceller == nullptr) return;
  CloseHandle(canceller->event);
  delete canceller;
}

WaitResult WaitOnWord(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked,
                      WaitCanceller* canceller) {
  if (canceller != nullptr) {
    int idle = kIdle;
    if (!canceller->state.compare_exchange_strong(idle, kInside)) return WaitResult::kCancelled;
  }
  WaitResult result = WaitResult::kFailed;
  WordObjects* found = ObjectsOf(word);
  // A mutex left by a waiter that died is still ours to take.
  if (found != nullptr && WaitForSingleObject(found->lock, INFINITE) != WAIT_FAILED) {
    if (*static_cast<volatile int32_t*>(word.address) != value) {
      result = checked ? WaitResult::kOk : WaitResult::kNotEqual;
      ReleaseMutex(found->lock);
    } else {
      (*found->waiters)++;
      ReleaseMutex(found->lock);
      HANDLE handles[2] = {found->wake, canceller != nullptr ? canceller->event : NULL};
      DWORD woke = WaitForMultipleObjects(canceller != nullptr ? 2 : 1, handles, FALSE,
                                          Milliseconds(timeoutNs));
      if (woke == WAIT_OBJECT_0) {
        result = WaitResult::kOk;
      } else {
        DWORD error = GetLastError();
        WaitForSingleObject(found->lock, INFINITE);
        // A notify that counted this waiter out left its wake behind.
        if (WaitForSingleObject(found->wake, 0) == WAIT_OBJECT_0) {
          result = WaitResult::kOk;
        } else {
          (*found->waiters)--;
          result = woke == WAIT_TIMEOUT     ? WaitResult::kTimedOut
                   : woke == WAIT_FAILED    ? WaitResult::kFailed
                                            : WaitResult::kCancelled;
        }
        ReleaseMutex(found->lock);
        SetLastError(error);
      }
    }
  }
  DWORD error = GetLastError();
  if (canceller != nullptr) canceller->state.store(kDone);
  SetLastError(error);
  return result;
}

// Asynchronous waits are registered waits of the system's thread pool, whose
// wait threads each watch dozens of objects: a thread per pending wait would
// not fit a 32-bit process a thousand times over.
struct AsyncWait {
  WordObjects* objects;
  HANDLE semaphore;
  HANDLE registration;
  WaitCanceller* canceller;
  WaitDone done;
  void* context;
  WaitResult result;
  // The registered wait took a wake, though a cancel had won.
  bool consumed;
};

namespace {

std::atomic<int> outstanding{0};

DWORD WINAPI DoneLater(LPVOID data) {
  AsyncWait* wait = static_cast<AsyncWait*>(data);
  wait->done(wait->context, wait->result);
  delete wait;
  outstanding--;
  return 0;
}

// Calls `done` on a thread of the system's pool, never the caller's.
void Later(AsyncWait* wait, WaitResult result) {
  wait->result = result;
  if (!QueueUserWorkItem(DoneLater, wait, WT_EXECUTEDEFAULT)) {
    // No pool thread to be had: a thread of its own, then.
    HANDLE thread = CreateThread(NULL, 64 * 1024, DoneLater, wait, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (thread != NULL) CloseHandle(thread);
    else DoneLater(wait);
  }
}

VOID CALLBACK Fired(PVOID data, BOOLEAN timedOut) {
  AsyncWait* wait = static_cast<AsyncWait*>(data);
  int inside = kInside;
  if (!wait->canceller->state.compare_exchange_strong(inside, kDone)) {
    // The cancel owns the wait now and settles the count.
    if (!timedOut) wait->consumed = true;
    return;
  }
  WaitResult result = WaitResult::kOk;
  if (timedOut) {
    WaitForSingleObject(wait->objects->lock, INFINITE);
    // A notify that counted this waiter out left its wake behind.
    if (WaitForSingleObject(wait->semaphore, 0) != WAIT_OBJECT_0) {
      (*wait->objects->waiters)--;
      result = WaitResult::kTimedOut;
    }
    ReleaseMutex(wait->objects->lock);
  }
  // A wait that ran once only needs letting go of, not waiting for.
  UnregisterWait(wait->registration);
  CloseHandle(wait->semaphore);
  wait->done(wait->context, result);
  delete wait;
  outstanding--;
}

}  // namespace

bool StartAsyncWait(const WaitWord& word, int32_t value, int64_t timeoutNs,
                    WaitCanceller* canceller, WaitDone done, void* context) {
  std::lock_guard<std::mutex> hold(canceller->lock);
  AsyncWait* wait = new AsyncWait{nullptr, NULL, NULL, canceller, done, context, WaitResult::kOk, false};
  int idle = kIdle;
  if (!canceller->state.compare_exchange_strong(idle, kInside)) {
    outstanding++;
    Later(wait, WaitResult::kCancelled);
    return true;
  }
  WordObjects* found = ObjectsOf(word);
  if (found == nullptr || WaitForSingleObject(found->lock, INFINITE) == WAIT_FAILED) {
    DWORD error = GetLastError();
    canceller->state.store(kIdle);
    delete wait;
    SetLastError(error);
    return false;
  }
  wait->objects = found;
  outstanding++;
  if (*static_cast<volatile int32_t*>(word.address) != value) {
    ReleaseMutex(found->lock);
    canceller->state.store(kDone);
    Later(wait, WaitResult::kOk);
    return true;
  }
  (*found->waiters)++;
  ReleaseMutex(found->lock);
  // A registered wait needs a handle of its own, as several may share a word.
  bool registered =
      DuplicateHandle(GetCurrentProcess(), found->wake, GetCurrentProcess(), &wait->semaphore, 0,
                      FALSE, DUPLICATE_SAME_ACCESS) &&
      RegisterWaitForSingleObject(&wait->registration, wait->semaphore, Fired, wait,
                                  Milliseconds(timeoutNs), WT_EXECUTEONLYONCE);
  if (!registered) {
    DWORD error = GetLastError();
    WaitForSingleObject(found->lock, INFINITE);
    (*found->waiters)--;
    ReleaseMutex(found->lock);
    if (wait->semaphore != NULL) CloseHandle(wait->semaphore);
    canceller->state.store(kIdle);
    delete wait;
    outstanding--;
    SetLastError(error);
    return false;
  }
  canceller->async = wait;
  return true;
}

void CancelWait(WaitCanceller* canceller, const WaitWord& /*word*/) {
  std::lock_guard<std::mutex> hold(canceller->lock);
  canceller->cancelled.store(true);
  int idle = kIdle;
  if (canceller->state.compare_exchange_strong(idle, kDone)) return;
  AsyncWait* wait = canceller->async;
  if (wait == nullptr) {
    SetEvent(canceller->event);
    while (canceller->state.load() == kInside) Sleep(0);
    return;
  }
  int inside = kInside;
  // Lost: the wait has fired and settles itself.
  if (!canceller->state.compare_exchange_strong(inside, kDone)) return;
  canceller->async = nullptr;
  UnregisterWaitEx(wait->registration, INVALID_HANDLE_VALUE);
  WaitForSingleObject(wait->objects->lock, INFINITE);
  if (!wait->consumed && WaitForSingleObject(wait->semaphore, 0) != WAIT_OBJECT_0)
    (*wait->objects->waiters)--;
  ReleaseMutex(wait->objects->lock);
  CloseHandle(wait->semaphore);
  Later(wait, WaitResult::kCancelled);
}

void StopAsyncWaits() {
  // Every wait was cancelled; only their last calls may still be running.
  while (outstanding.load() > 0) Sleep(1);
}

int64_t WakeWord(const WaitWord& word, uint32_t count) {
  WordObjects* found = ObjectsOf(word);
  if (found == nullptr || WaitForSingleObject(found->lock, INFINITE) == WAIT_FAILED) return -1;
  LONG waiting = *found->waiters;
  LONG woken = waiting < 0 ? 0 : (static_cast<uint32_t>(waiting) < count ? waiting : static_cast<LONG>(count));
  bool ok = true;
  if (woken > 0) {
    ok = ReleaseSemaphore(found->wake, woken, NULL) != 0;
    if (ok) *found->waiters = waiting - woken;
  }
  DWORD error = GetLastError();
  ReleaseMutex(found->lock);
  SetLastError(error);
  return ok ? woken : -1;
}

