// Windows waits: named kernel objects of our own, derived from the section's
// name and the word's offset, so that every process that maps the section
// meets them and the section's bytes carry nothing of ours. Each word has a
// mutex and a small mapping that lists its waiters in order; each waiter has
// a named event of its own, which a notify sets, so that no later waiter can
// take a wake meant for an earlier one, and a dead waiter's entry, whose event
// went with its process, is passed over.
#include "wait.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Who waits on a word: a process and its waiter's number there.
struct Waiter {
  DWORD process;
  DWORD serial;
};

const DWORD kListBytes = 64 * 1024;
const DWORD kListCapacity = (kListBytes - sizeof(LONG) * 2) / sizeof(Waiter);

struct WaiterList {
  volatile LONG count;
  volatile LONG unused;
  Waiter entries[1];
};

struct WordObjects {
  HANDLE lock;
  HANDLE list;
  WaiterList* waiters;
  std::string base;
};

std::mutex objectsLock;
// Kept for the life of the process: wine lets a name go with its last handle.
std::map<uint64_t, WordObjects*>* objects = nullptr;
std::atomic<DWORD> serials{0};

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
  HANDLE lock = CreateMutexA(NULL, FALSE, (std::string(base) + "-lock").c_str());
  HANDLE list = lock != NULL ? CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                                  kListBytes, (std::string(base) + "-list").c_str())
                             : NULL;
  void* view = list != NULL ? MapViewOfFile(list, FILE_MAP_ALL_ACCESS, 0, 0, kListBytes) : NULL;
  if (view == NULL) {
    DWORD error = GetLastError();
    if (list != NULL) CloseHandle(list);
    if (lock != NULL) CloseHandle(lock);
    SetLastError(error);
    return nullptr;
  }
  WordObjects* made = new WordObjects{lock, list, static_cast<WaiterList*>(view), base};
  (*objects)[hash] = made;
  return made;
}

std::string EventName(const WordObjects* found, const Waiter& waiter) {
  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), "-%lu-%lu", static_cast<unsigned long>(waiter.process),
                static_cast<unsigned long>(waiter.serial));
  return found->base + suffix;
}

// Takes `waiter` off the list; false when a notify took it off already.
// Called with the word's lock held.
bool Unlist(WordObjects* found, const Waiter& waiter) {
  WaiterList* list = found->waiters;
  for (LONG i = 0; i < list->count; i++) {
    if (list->entries[i].process == waiter.process && list->entries[i].serial == waiter.serial) {
      std::memmove(&list->entries[i], &list->entries[i + 1], sizeof(Waiter) * (list->count - i - 1));
      list->count--;
      return true;
    }
  }
  return false;
}

// One waiter, set up under the word's lock: listed, with its event made.
struct Listed {
  WordObjects* objects;
  Waiter waiter;
  HANDLE event;
};

enum class Listing { kListed, kNotEqual, kFailed };

Listing List(const WaitWord& word, int32_t value, Listed* listed) {
  WordObjects* found = ObjectsOf(word);
  // A mutex left by a waiter that died is still ours to take.
  if (found == nullptr || WaitForSingleObject(found->lock, INFINITE) == WAIT_FAILED)
    return Listing::kFailed;
  if (*static_cast<volatile int32_t*>(word.address) != value) {
    ReleaseMutex(found->lock);
    return Listing::kNotEqual;
  }
  WaiterList* list = found->waiters;
  Waiter waiter = {GetCurrentProcessId(), serials.fetch_add(1)};
  HANDLE event = NULL;
  if (list->count >= static_cast<LONG>(kListCapacity)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
  } else {
    event = CreateEventA(NULL, TRUE, FALSE, EventName(found, waiter).c_str());
  }
  if (event == NULL) {
    DWORD error = GetLastError();
    ReleaseMutex(found->lock);
    SetLastError(error);
    return Listing::kFailed;
  }
  list->entries[list->count] = waiter;
  list->count++;
  ReleaseMutex(found->lock);
  *listed = Listed{found, waiter, event};
  return Listing::kListed;
}

// After a wait that ended without its event: kOk when a notify took it off
// the list meanwhile, else `otherwise`.
WaitResult Unwait(const Listed& listed, WaitResult otherwise) {
  WaitForSingleObject(listed.objects->lock, INFINITE);
  bool stillListed = Unlist(listed.objects, listed.waiter);
  ReleaseMutex(listed.objects->lock);
  return stillListed ? otherwise : WaitResult::kOk;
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
  Listed listed;
  WaitResult result;
  switch (List(word, value, &listed)) {
    case Listing::kFailed: result = WaitResult::kFailed; break;
    case Listing::kNotEqual: result = checked ? WaitResult::kOk : WaitResult::kNotEqual; break;
    default: {
      HANDLE handles[2] = {listed.event, canceller != nullptr ? canceller->event : NULL};
      DWORD woke = WaitForMultipleObjects(canceller != nullptr ? 2 : 1, handles, FALSE,
                                          Milliseconds(timeoutNs));
      DWORD error = GetLastError();
      if (woke == WAIT_OBJECT_0) result = WaitResult::kOk;
      else result = Unwait(listed, woke == WAIT_TIMEOUT  ? WaitResult::kTimedOut
                                   : woke == WAIT_FAILED ? WaitResult::kFailed
                                                         : WaitResult::kCancelled);
      CloseHandle(listed.event);
      SetLastError(error);
    }
  }
  DWORD error = GetLastError();
  if (canceller != nullptr) canceller->state.store(kDone);
  SetLastError(error);
  return result;
}

int64_t WakeWord(const WaitWord& word, uint32_t count) {
  WordObjects* found = ObjectsOf(word);
  if (found == nullptr || WaitForSingleObject(found->lock, INFINITE) == WAIT_FAILED) return -1;
  WaiterList* list = found->waiters;
  int64_t woken = 0;
  LONG taken = 0;
  // Oldest first; a waiter whose process died has no event any more.
  while (taken < list->count && static_cast<uint64_t>(woken) < count) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, EventName(found, list->entries[taken]).c_str());
    taken++;
    if (event == NULL) continue;
    if (SetEvent(event)) woken++;
    CloseHandle(event);
  }
  std::memmove(&list->entries[0], &list->entries[taken], sizeof(Waiter) * (list->count - taken));
  list->count -= taken;
  ReleaseMutex(found->lock);
  return woken;
}

// Asynchronous waits are registered waits of the system's thread pool, whose
// wait threads each watch dozens of objects: a thread per pending wait would
// not fit a 32-bit process a thousand times over.
struct AsyncWait {
  Listed listed;
  HANDLE registration;
  WaitCanceller* canceller;
  WaitDone done;
  void* context;
  WaitResult result;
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
    HANDLE thread = CreateThread(NULL, 64 * 1024, DoneLater, wait, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (thread != NULL) CloseHandle(thread);
    else DoneLater(wait);
  }
}

VOID CALLBACK Fired(PVOID data, BOOLEAN timedOut) {
  AsyncWait* wait = static_cast<AsyncWait*>(data);
  // An event set already fires before the registration is stored: wait for it.
  { std::lock_guard<std::mutex> setUp(wait->canceller->lock); }
  int inside = kInside;
  // Lost: a cancel owns the wait now.
  if (!wait->canceller->state.compare_exchange_strong(inside, kDone)) return;
  WaitResult result = timedOut ? Unwait(wait->listed, WaitResult::kTimedOut) : WaitResult::kOk;
  // A wait that ran once only needs letting go of, not waiting for.
  UnregisterWait(wait->registration);
  CloseHandle(wait->listed.event);
  wait->done(wait->context, result);
  delete wait;
  outstanding--;
}

}  // namespace

bool StartAsyncWait(const WaitWord& word, int32_t value, int64_t timeoutNs,
                    WaitCanceller* canceller, WaitDone done, void* context) {
  std::lock_guard<std::mutex> hold(canceller->lock);
  AsyncWait* wait = new AsyncWait{Listed{}, NULL, canceller, done, context, WaitResult::kOk};
  int idle = kIdle;
  if (!canceller->state.compare_exchange_strong(idle, kInside)) {
    outstanding++;
    Later(wait, WaitResult::kCancelled);
    return true;
  }
  Listing listing = List(word, value, &wait->listed);
  if (listing != Listing::kListed) {
    DWORD error = GetLastError();
    canceller->state.store(listing == Listing::kFailed ? kIdle : kDone);
    if (listing == Listing::kFailed) {
      delete wait;
      SetLastError(error);
      return false;
    }
    outstanding++;
    Later(wait, WaitResult::kOk);
    return true;
  }
  outstanding++;
  if (!RegisterWaitForSingleObject(&wait->registration, wait->listed.event, Fired, wait,
                                   Milliseconds(timeoutNs), WT_EXECUTEONLYONCE)) {
    DWORD error = GetLastError();
    Unwait(wait->listed, WaitResult::kFailed);
    CloseHandle(wait->listed.event);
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
  std::unique_lock<std::mutex> hold(canceller->lock);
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
  // A firing callback takes the lock first, and this waits for callbacks.
  hold.unlock();
  UnregisterWaitEx(wait->registration, INVALID_HANDLE_VALUE);
  Unwait(wait->listed, WaitResult::kCancelled);
  CloseHandle(wait->listed.event);
  Later(wait, WaitResult::kCancelled);
}

void StopAsyncWaits() {
  // Every wait was cancelled; only their last calls may still be running.
  while (outstanding.load() > 0) Sleep(1);
}
