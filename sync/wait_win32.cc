// Windows waits: named kernel objects of our own, derived from the section's
// name and the word's offset, so that every process that maps the section
// meets them and the section's bytes carry nothing of ours. Each word has a
// mutex and a small mapping that lists its waiters in order; each waiter has
// a named event of its own, which a notify sets, so that no later waiter can
// take a wake meant for an earlier one, and a dead waiter's entry, whose event
// went with its process, is passed over.
//
// A process holds a word's objects only while it waits on the word: every wait
// opens them and closes them at its end, and a notify opens them for the call
// alone. A listed waiter holds the list's mapping, so a notify that finds no
// mapping of that name has nobody to wake. The list is mapped only while its
// lock is held, so that pending waits cost handles, not address space.
//
// Everything read from the shared objects is checked first: any process of
// the user can write them.
#include "sync/wait.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace {

// Who waits on a word: a process and its waiter's number there.
struct Waiter {
  DWORD process;
  DWORD serial;
};

// A word's waiters fill its first list, then further lists of 64 KiB each
// as they come, so that a word with few waiters costs one.
const DWORD kListBytes = 64 * 1024;
const LONG kListCapacity = static_cast<LONG>((kListBytes - sizeof(LONG) * 4) / sizeof(Waiter));
const LONG kMaxLists = 16;

struct WaiterList {
  volatile LONG count;
  // Where the next check of a full list for waiters that are gone starts.
  volatile LONG pruneFrom;
  // In the first list: how many lists the word has, as its waiters saw last.
  volatile LONG lists;
  volatile LONG unused;
  Waiter entries[kListCapacity];
};
static_assert(sizeof(WaiterList) <= kListBytes, "the list fits its mapping");
static_assert(offsetof(WaiterList, entries) % 8 == 0, "an entry is written in one store");

// The error of a full list.
const DWORD kErrorTooManyWaiters = ERROR_TOO_MANY_POSTS;

// How long a lock that no timeout governs may stay taken before we stop
// waiting for it.
const DWORD kLockBoundMs = 1000;

// How many waiters a notify takes off the list per hold of the lock.
const LONG kWakeBatch = 64;

// Where this copy of the module starts numbering its waiters: from the
// process's start time, the clock and where the module lies, so that two
// copies in one process, or a later process with the same id, start far
// apart. A name that is taken all the same is skipped at listing.
DWORD FirstSerial() {
  FILETIME created, exited, kernel, user;
  uint64_t seed = 14695981039346656037ULL;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    seed = (seed ^ ((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime)) *
           1099511628211ULL;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  seed = (seed ^ static_cast<uint64_t>(now.QuadPart)) * 1099511628211ULL;
  seed = (seed ^ reinterpret_cast<uintptr_t>(&FirstSerial)) * 1099511628211ULL;
  return static_cast<DWORD>(seed ^ (seed >> 32));
}

std::atomic<DWORD> serials{FirstSerial()};

// FNV-1a, 64 bits: a collision only wakes a waiter that looks again.
uint64_t Hash(const char* name, uint64_t offset) {
  uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(name); *at != 0; at++) {
    hash = (hash ^ *at) * 1099511628211ULL;
  }
  for (int i = 0; i < 8; i++) hash = (hash ^ ((offset >> (8 * i)) & 0xff)) * 1099511628211ULL;
  return hash;
}

// Whether `name` starts with `prefix`, ASCII letters in any case.
bool StartsWithFolded(const char* name, const char* prefix) {
  for (; *prefix != 0; name++, prefix++) {
    char a = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name + 32) : *name;
    char b = *prefix >= 'A' && *prefix <= 'Z' ? static_cast<char>(*prefix + 32) : *prefix;
    if (a != b) return false;
  }
  return true;
}

// The names of a word's objects all start with this.
struct WordName {
  char text[64];
};

WordName NameOf(const WaitWord& word) {
  const char* name = word.sectionName;
  // "Local\x" is the section "x"; a global section's objects are global too.
  // Unprefixed names are the session's own, as "Local\" ones are.
  bool global = false;
  if (StartsWithFolded(name, "local\\")) {
    name += 6;
  } else if (StartsWithFolded(name, "global\\")) {
    name += 7;
    global = true;
  }
  uint64_t hash = Hash(name, word.offset) ^ (global ? 1 : 0);
  WordName made;
  std::snprintf(made.text, sizeof(made.text), "%svesnara-wait-%016llx", global ? "Global\\" : "",
                static_cast<unsigned long long>(hash));
  return made;
}

struct ObjectName {
  char text[96];
};

ObjectName Suffixed(const WordName& word, const char* suffix) {
  ObjectName made;
  std::snprintf(made.text, sizeof(made.text), "%s-%s", word.text, suffix);
  return made;
}

// The first list is "-list", the next ones "-list1" and on.
ObjectName ListName(const WordName& word, LONG index) {
  ObjectName made;
  if (index == 0) std::snprintf(made.text, sizeof(made.text), "%s-list", word.text);
  else std::snprintf(made.text, sizeof(made.text), "%s-list%ld", word.text, static_cast<long>(index));
  return made;
}

ObjectName EventName(const WordName& word, const Waiter& waiter) {
  ObjectName made;
  std::snprintf(made.text, sizeof(made.text), "%s-%lu-%lu", word.text,
                static_cast<unsigned long>(waiter.process), static_cast<unsigned long>(waiter.serial));
  return made;
}

// Closes a handle without touching the last error.
void Close(HANDLE handle) {
  if (handle == NULL) return;
  DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
}

// The word's lock and lists, as a waiter holds them: each list up to its
// own, so that a notify walking them finds them all.
struct WordHandles {
  HANDLE lock = NULL;
  HANDLE lists[kMaxLists] = {};
  // The list its entry is in.
  LONG mine = 0;
};

bool OpenForWaiting(const WordName& name, WordHandles* handles) {
  // Made before the list and closed after it, so whoever finds the list finds
  // the lock of its waiters.
  handles->lock = CreateMutexA(NULL, FALSE, Suffixed(name, "lock").text);
  if (handles->lock == NULL) return false;
  handles->lists[0] = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, kListBytes,
                                         ListName(name, 0).text);
  if (handles->lists[0] != NULL) return true;
  Close(handles->lock);
  handles->lock = NULL;
  return false;
}

void CloseWord(WordHandles* handles) {
  for (LONG i = kMaxLists - 1; i >= 0; i--) {
    Close(handles->lists[i]);
    handles->lists[i] = NULL;
  }
  Close(handles->lock);
  handles->lock = NULL;
}

void Repair(const WordName& name, HANDLE firstList);

// Whether a wait on the word's lock gave it to us. One that a holder left by
// dying is ours once what it left half done is mended.
bool Took(DWORD waited, const WordName& name, HANDLE firstList) {
  if (waited == WAIT_ABANDONED) Repair(name, firstList);
  return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

// Whether a waiter's event is set: a notify counted it.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void Release(HANDLE lock) {
  DWORD error = GetLastError();
  ReleaseMutex(lock);
  SetLastError(error);
}

// The list, mapped while its lock is held; null with the error set. A
// mapping of that name that is smaller, or no mapping, fails here.
WaiterList* MapList(HANDLE list) {
  return static_cast<WaiterList*>(MapViewOfFile(list, FILE_MAP_ALL_ACCESS, 0, 0, kListBytes));
}

void UnmapList(WaiterList* list) {
  DWORD error = GetLastError();
  UnmapViewOfFile(list);
  SetLastError(error);
}

// Entries are written whole, in one store, so that a holder killed in the
// middle of one leaves it old or new, never half of each.
void WriteEntry(WaiterList* list, LONG index, const Waiter& waiter) {
  LONG64 whole;
  std::memcpy(&whole, &waiter, sizeof(whole));
  InterlockedExchange64(reinterpret_cast<volatile LONG64*>(&list->entries[index]), whole);
}

uint64_t KeyOf(const Waiter& waiter) {
  return (static_cast<uint64_t>(waiter.process) << 32) | waiter.serial;
}

// Drops `removed` entries from the front, moving the others down one by one
// from the front and writing the count last: a holder killed part-way leaves
// copies of entries at most, which the next holder drops.
void RemoveFront(WaiterList* list, LONG count, LONG removed) {
  if (removed == 0) return;
  for (LONG i = 0; i + removed < count; i++) WriteEntry(list, i, list->entries[i + removed]);
  list->count = count - removed;
}

// The list's count, read once and brought back into range.
LONG CountOf(WaiterList* list) {
  LONG count = list->count;
  if (count < 0) count = 0;
  if (count > kListCapacity) count = kListCapacity;
  list->count = count;
  return count;
}

// Whether the waiter's event is gone, so that its entry can go too.
bool Gone(const WordName& name, const Waiter& waiter) {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, EventName(name, waiter).text);
  if (event != NULL) {
    CloseHandle(event);
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// How many entries of a full list one new waiter checks.
const LONG kPruneBatch = 256;

// The last word whose full list had nobody gone in the entries checked: it
// is not checked again for a second, so that a burst of waiters is refused
// at once.
std::mutex fruitlessLock;
WordName fruitless = {{0}};
int64_t fruitlessAt = 0;

int64_t NowMs();

bool CheckedLately(const WordName& name) {
  std::lock_guard<std::mutex> hold(fruitlessLock);
  return std::strcmp(fruitless.text, name.text) == 0 && NowMs() - fruitlessAt < 1000;
}

void CheckedInVain(const WordName& name) {
  std::lock_guard<std::mutex> hold(fruitlessLock);
  fruitless = name;
  fruitlessAt = NowMs();
}

// Drops the entries of waiters that are gone among a batch of a full list's
// entries, taken in turn from where the last check stopped (the list's second
// word, which any process may have written); returns the new count.
LONG Prune(const WordName& name, WaiterList* list, LONG count) {
  LONG start = list->pruneFrom;
  if (start < 0 || start >= count) start = 0;
  LONG batch = count < kPruneBatch ? count : kPruneBatch;
  LONG kept = 0;
  for (LONG i = 0; i < count; i++) {
    Waiter waiter = list->entries[i];
    bool checked = (i - start + count) % count < batch;
    if (!checked || !Gone(name, waiter)) WriteEntry(list, kept++, waiter);
  }
  list->count = kept;
  list->pruneFrom = kept > 0 ? (start + batch) % kept : 0;
  return kept;
}

// Takes `waiter` off the list, every copy of it.
void UnlistLocked(HANDLE listHandle, const Waiter& waiter) {
  WaiterList* list = MapList(listHandle);
  // Unreadable now, so no notify can read it either: the entry dies with
  // the event.
  if (list == NULL) return;
  LONG count = CountOf(list);
  LONG kept = 0;
  for (LONG i = 0; i < count; i++) {
    Waiter entry = list->entries[i];
    if (KeyOf(entry) == KeyOf(waiter)) continue;
    if (kept != i) WriteEntry(list, kept, entry);
    kept++;
  }
  list->count = kept;
  UnmapList(list);
}

// The count of lists that the first one records, brought into range.
LONG ListsOf(WaiterList* first) {
  LONG lists = first->lists;
  return lists < 1 ? 1 : lists > kMaxLists ? kMaxLists : lists;
}

// What a holder killed while it held the lock can have left: copies of
// entries, from a move it did not finish. The first copy of each stays.
// Entries of waiters it woke before it died are passed over by the next
// notify, their events being set.
void Repair(const WordName& name, HANDLE firstList) {
  WaiterList* first = MapList(firstList);
  if (first == NULL) return;
  LONG lists = ListsOf(first);
  std::unordered_set<uint64_t> seen;
  for (LONG index = 0; index < lists; index++) {
    HANDLE handle =
        index == 0 ? NULL : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ListName(name, index).text);
    WaiterList* list = index == 0 ? first : handle != NULL ? MapList(handle) : NULL;
    if (list != NULL) {
      LONG count = CountOf(list);
      LONG kept = 0;
      for (LONG i = 0; i < count; i++) {
        Waiter entry = list->entries[i];
        if (!seen.insert(KeyOf(entry)).second) continue;
        if (kept != i) WriteEntry(list, kept, entry);
        kept++;
      }
      list->count = kept;
      if (list != first) UnmapList(list);
    }
    Close(handle);
  }
  UnmapList(first);
}

// With the lock held: wakes waiters from the front of the list, oldest
// first, up to `*wanted` among at most `limit` entries, and returns how many
// entries it went past. Each event is set before its entry goes, so that a
// notifier killed anywhere leaves no waiter off the list and unwoken; an
// entry whose event is set already is one that a killed notifier woke.
LONG WakeFront(const WordName& name, WaiterList* list, LONG limit, uint64_t* wanted, int64_t* woken,
               DWORD* failure) {
  LONG listed = CountOf(list);
  LONG taken = 0;
  while (taken < listed && taken < limit && *wanted > 0) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE,
                              EventName(name, list->entries[taken]).text);
    if (event == NULL && GetLastError() != ERROR_FILE_NOT_FOUND) {
      // Not gone, only out of reach: it keeps its place, and this says why.
      *failure = GetLastError();
      break;
    }
    if (event != NULL && !IsSet(event)) {
      if (!SetEvent(event)) {
        *failure = GetLastError();
        CloseHandle(event);
        break;
      }
      (*woken)++;
      (*wanted)--;
    }
    Close(event);
    taken++;
  }
  RemoveFront(list, listed, taken);
  return taken;
}

// With the lock held: wakes up to `count` waiters of the word, oldest first,
// for wakes that reached waits that no longer wanted them.
void PassOnLocked(const WordName& name, WordHandles* handles, uint64_t count) {
  WaiterList* first = MapList(handles->lists[0]);
  if (first == NULL) return;
  LONG lists = ListsOf(first);
  int64_t woken = 0;
  DWORD failure = 0;
  for (LONG index = 0; index < lists && count > 0 && failure == 0; index++) {
    if (handles->lists[index] == NULL)
      handles->lists[index] = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ListName(name, index).text);
    WaiterList* list = index == 0 ? first : handles->lists[index] != NULL ? MapList(handles->lists[index]) : NULL;
    if (list == NULL) break;
    WakeFront(name, list, kListCapacity, &count, &woken, &failure);
    if (list != first) UnmapList(list);
  }
  UnmapList(first);
}

// With the lock held: ends a listed wait that its event did not end. True
// when a notify set the event after all, and so counted the wait; one that
// no longer wants the wake (`passOn`) hands it to the next waiter.
bool EndListedLocked(const WordName& name, WordHandles* handles, const Waiter& waiter, HANDLE event,
                     bool passOn) {
  UnlistLocked(handles->lists[handles->mine], waiter);
  if (!IsSet(event)) return false;
  if (passOn) PassOnLocked(name, handles, 1);
  return true;
}

enum class Listing { kListed, kNotEqual, kFailed };

// With the word's lock held: lists the waiter last (in the word's last list,
// which a new one follows when it is full) and makes its event, unless the
// word changed already.
Listing ListLocked(const WordName& name, WordHandles* handles, const int32_t* address, int32_t value,
                   Waiter* waiter, HANDLE* event) {
  *event = NULL;
  if (*static_cast<const volatile int32_t*>(address) != value) return Listing::kNotEqual;
  WaiterList* first = MapList(handles->lists[0]);
  if (first == NULL) return Listing::kFailed;
  LONG known = ListsOf(first);
  LONG last = 0;
  for (LONG i = 1; i < known; i++) {
    if (handles->lists[i] == NULL)
      handles->lists[i] = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ListName(name, i).text);
    if (handles->lists[i] == NULL) break;
    last = i;
  }
  WaiterList* list = last == 0 ? first : MapList(handles->lists[last]);
  LONG count = list != NULL ? CountOf(list) : 0;
  // Killed waiters keep their entries until a notify reaches them.
  if (list != NULL && count == kListCapacity && !CheckedLately(name)) {
    count = Prune(name, list, count);
    if (count == kListCapacity) CheckedInVain(name);
  }
  if (list != NULL && count == kListCapacity && last + 1 < kMaxLists) {
    HANDLE next = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, kListBytes,
                                     ListName(name, last + 1).text);
    WaiterList* more = next != NULL ? MapList(next) : NULL;
    if (list != first) UnmapList(list);
    list = more;
    if (more == NULL) {
      Close(next);
    } else {
      handles->lists[++last] = next;
      count = CountOf(more);
    }
  }
  if (list != NULL) {
    if (count == kListCapacity) {
      SetLastError(kErrorTooManyWaiters);
    } else {
      // A name in use is another waiter's (or a foreign object): never ours.
      for (int tries = 0; tries < 8; tries++) {
        *event = CreateEventA(NULL, TRUE, FALSE, EventName(name, *waiter).text);
        if (*event == NULL || GetLastError() != ERROR_ALREADY_EXISTS) break;
        CloseHandle(*event);
        *event = NULL;
        SetLastError(ERROR_ALREADY_EXISTS);
        waiter->serial = serials.fetch_add(1);
      }
    }
    if (*event != NULL) {
      // The entry first, then the count: a lister killed between the two
      // leaves nothing listed.
      WriteEntry(list, count, *waiter);
      list->count = count + 1;
      first->lists = last + 1;
      handles->mine = last;
    }
    if (list != first) UnmapList(list);
  }
  UnmapList(first);
  return *event != NULL ? Listing::kListed : Listing::kFailed;
}

// A monotonic clock in milliseconds.
int64_t NowMs() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<int64_t>(now.QuadPart / frequency.QuadPart * 1000 +
                              now.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart);
}

// Negative for forever.
int64_t DeadlineOf(int64_t timeoutNs) {
  if (timeoutNs < 0) return -1;
  return NowMs() + (timeoutNs + 999999) / 1000000;
}

// What is left until the deadline, for a system wait.
DWORD Left(int64_t deadline) {
  if (deadline < 0) return INFINITE;
  int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return left >= 0xfffffffe ? 0xfffffffe : static_cast<DWORD>(left);
}

// A waiter that ended without its event, after its own wait: kOk when a
// notify set it meanwhile (that notify counted it), else `otherwise`; a
// waiter that no longer wants a wake (`passOn`) hands it on. A lock that
// stays taken leaves the entry, which dies with the event.
WaitResult Unwait(const WordName& name, WordHandles* handles, const Waiter& waiter, HANDLE event,
                  WaitResult otherwise, bool passOn) {
  if (!passOn) {
    HANDLE both[2] = {event, handles->lock};
    DWORD woke = WaitForMultipleObjects(2, both, FALSE, kLockBoundMs);
    if (woke == WAIT_OBJECT_0) return WaitResult::kOk;
    if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_ABANDONED_0 + 1) return otherwise;
    if (woke == WAIT_ABANDONED_0 + 1) Repair(name, handles->lists[0]);
  } else if (!Took(WaitForSingleObject(handles->lock, kLockBoundMs), name, handles->lists[0])) {
    return otherwise;
  }
  bool woken = EndListedLocked(name, handles, waiter, event, passOn);
  Release(handles->lock);
  return woken && !passOn ? WaitResult::kOk : otherwise;
}

// A blocking wait, which asks `keepOn` every `sliceMs` when it has one.
WaitResult Block(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked, int64_t sliceMs,
                 bool (*keepOn)(void*), void* data) {
  WaitResult changed = checked ? WaitResult::kOk : WaitResult::kNotEqual;
  if (*static_cast<volatile int32_t*>(word.address) != value) return changed;
  int64_t deadline = DeadlineOf(timeoutNs);
  WordName name = NameOf(word);
  WordHandles handles;
  if (!OpenForWaiting(name, &handles)) return WaitResult::kFailed;
  // Another process may hold the lock for as long as it likes: our timeout
  // covers that time.
  DWORD locked = WaitForSingleObject(handles.lock, Left(deadline));
  if (!Took(locked, name, handles.lists[0])) {
    DWORD error = GetLastError();
    CloseWord(&handles);
    SetLastError(error);
    return locked == WAIT_TIMEOUT ? WaitResult::kTimedOut : WaitResult::kFailed;
  }
  Waiter waiter = {GetCurrentProcessId(), serials.fetch_add(1)};
  HANDLE event = NULL;
  Listing listing = ListLocked(name, &handles, word.address, value, &waiter, &event);
  Release(handles.lock);
  WaitResult result;
  if (listing == Listing::kNotEqual) {
    result = changed;
  } else if (listing == Listing::kFailed) {
    result = WaitResult::kFailed;
  } else {
    DWORD woke;
    bool stopped = false;
    // The waiter stays listed across slices, so that it keeps its place.
    for (;;) {
      DWORD left = Left(deadline);
      bool sliced = keepOn != nullptr && (left == INFINITE || left > sliceMs);
      woke = WaitForSingleObject(event, sliced ? static_cast<DWORD>(sliceMs) : left);
      if (woke != WAIT_TIMEOUT) break;
      if (sliced) {
        if (keepOn(data)) continue;
        stopped = true;
        break;
      }
      // A system wait may end a little early; never end before the deadline.
      if (deadline < 0 || NowMs() >= deadline) break;
    }
    // A wake that came as the caller stopped is handed on: nobody would see it.
    if (woke == WAIT_OBJECT_0 && keepOn != nullptr && !keepOn(data)) {
      result = WaitResult::kCancelled;
      if (Took(WaitForSingleObject(handles.lock, kLockBoundMs), name, handles.lists[0])) {
        PassOnLocked(name, &handles, 1);
        Release(handles.lock);
      }
    } else if (woke == WAIT_OBJECT_0) {
      result = WaitResult::kOk;
    } else {
      DWORD error = GetLastError();
      WaitResult otherwise = stopped ? WaitResult::kCancelled
                             : woke == WAIT_TIMEOUT ? WaitResult::kTimedOut
                                                    : WaitResult::kFailed;
      result = Unwait(name, &handles, waiter, event, otherwise, stopped);
      SetLastError(error);
    }
    Close(event);
  }
  CloseWord(&handles);
  return result;
}

}  // namespace

WaitResult WaitOnWord(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked) {
  return Block(word, value, timeoutNs, checked, -1, nullptr, nullptr);
}

WaitResult WaitOnWordWhile(const WaitWord& word, int32_t value, int64_t timeoutNs, int64_t sliceNs,
                           bool (*keepOn)(void*), void* data) {
  return Block(word, value, timeoutNs, false, std::max<int64_t>(1, sliceNs / 1000000), keepOn, data);
}

namespace {

// Wakes waiters of one of the word's lists, oldest first, at most `*wanted`
// and no more entries than it held at first, so that waiters who keep coming
// cannot hold the call. From the first list, `*lists` says how many there are.
void WakeList(const WordName& name, HANDLE lock, HANDLE firstList, HANDLE listHandle, LONG* lists,
              uint64_t* wanted, int64_t* woken, DWORD* failure) {
  LONG budget = -1;
  while (*wanted > 0 && budget != 0) {
    DWORD locked = WaitForSingleObject(lock, kLockBoundMs);
    if (!Took(locked, name, firstList)) {
      *failure = locked == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
      return;
    }
    WaiterList* list = MapList(listHandle);
    if (list == NULL) {
      *failure = GetLastError();
      Release(lock);
      return;
    }
    if (lists != nullptr && budget < 0) *lists = ListsOf(list);
    LONG listed = CountOf(list);
    if (budget < 0) budget = listed;
    // A batch per hold, so that waiters coming and going get the lock too.
    LONG taken = WakeFront(name, list, std::min(budget, kWakeBatch), wanted, woken, failure);
    UnmapList(list);
    Release(lock);
    budget = taken < listed ? budget - taken : 0;
    if (*failure != 0 || taken == 0) return;
  }
}

}  // namespace

int64_t WakeWord(const WaitWord& word, uint32_t count) {
  WordName name = NameOf(word);
  HANDLE first = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ListName(name, 0).text);
  if (first == NULL) {
    // Every listed waiter holds the first list: without it, nobody waits.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return -1;
    SetLastError(0);
    return 0;
  }
  HANDLE lock = CreateMutexA(NULL, FALSE, Suffixed(name, "lock").text);
  if (lock == NULL) {
    Close(first);
    return -1;
  }
  int64_t woken = 0;
  DWORD failure = 0;
  uint64_t wanted = count;
  LONG lists = 1;
  WakeList(name, lock, first, first, &lists, &wanted, &woken, &failure);
  // The later lists hold the younger waiters.
  for (LONG i = 1; i < lists && wanted > 0 && failure == 0; i++) {
    HANDLE list = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ListName(name, i).text);
    if (list == NULL) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND) failure = GetLastError();
      break;
    }
    WakeList(name, lock, first, list, nullptr, &wanted, &woken, &failure);
    CloseHandle(list);
  }
  Close(lock);
  Close(first);
  if (woken == 0 && failure != 0) {
    SetLastError(failure);
    return -1;
  }
  return woken;
}

// ---- asynchronous waits ------------------------------------------------------

// Pending asynchronous waits wait on threads of ours with small stacks, each
// watching up to 63 of them at once: a system pool's wait threads take the
// host's default stack, 8 MiB in node.exe, which 32-bit processes cannot
// spare a thousand waits over.

struct WaitQueue {
  WaitDone done;
};

namespace {

struct WaitThread;

enum class Stage {
  kLocking,    // waits for the word's lock, to list itself
  kListed,     // waits for its event
  kUnlisting,  // waits for the word's lock, to take itself off
  kSettled,    // ended, off the list; done is still to come, unless cancelled
  kEnded,      // done came, or a cancel took it; its thread frees it
};

struct AsyncWait {
  AsyncWaitId id;
  WaitQueue* queue;
  WaitThread* thread;
  WaitDone done;
  void* context;
  int32_t* address;
  int32_t value;
  WordName name;
  WordHandles handles;
  Waiter waiter;
  HANDLE event;
  Stage stage;
  // A cancel took it: it ends without done and never touches the word again.
  bool cancelled;
  // Of the wait, then of the lock's bound once unlisting.
  int64_t deadline;
  // What an unlisting wait ends with when it is still listed.
  WaitResult otherwise;
  WaitResult result;
  DWORD error;
  // When it began to take itself off.
  int64_t unlistingSince;
};

// How long a cancelled wait tries to take itself off, to hand on a wake it
// got, while its thread is not stopping.
const int64_t kCancelBoundMs = 10000;

const DWORD kWaitsPerThread = MAXIMUM_WAIT_OBJECTS - 1;
const int64_t kIdleMs = 10000;
const SIZE_T kStackBytes = 64 * 1024;

struct WaitThread {
  HANDLE thread;
  // Set when the thread has new work, a cancel or a stop to see.
  HANDLE control;
  std::vector<AsyncWait*> waits;
  // Slots promised to starts that are listing their waits.
  DWORD reserved;
  bool stopping;
  // Set since the thread last looked: a burst of starts and cancels wakes it once.
  bool woken;
  // Ended waits, whose handles the thread closes once it lets asyncLock go.
  std::vector<AsyncWait*> ended;
};

// Guards everything below and every wait. Held while a thread of ours calls
// done or touches a word, so that a cancel that gets it finds either.
std::mutex asyncLock;
std::vector<WaitThread*>* threads = nullptr;
std::map<AsyncWaitId, AsyncWait*>* waitsById = nullptr;
// Threads that ended on their own, to be joined.
std::vector<HANDLE>* finished = nullptr;
AsyncWaitId lastId = 0;

// Has the thread look at its waits again. With asyncLock held.
void Wake(WaitThread* thread) {
  if (thread->woken) return;
  thread->woken = true;
  SetEvent(thread->control);
}

void FreeWait(AsyncWait* wait) {
  Close(wait->event);
  CloseWord(&wait->handles);
  delete wait;
}

// Ends a wait: calls done unless a cancel took it. With asyncLock held.
void Settle(WaitThread* thread, AsyncWait* wait, WaitResult result, DWORD error) {
  // In the order they started, which is the order they are served in.
  auto at = std::find(thread->waits.begin(), thread->waits.end(), wait);
  if (at != thread->waits.end()) thread->waits.erase(at);
  wait->stage = Stage::kEnded;
  if (!wait->cancelled) {
    waitsById->erase(wait->id);
    SetLastError(error);
    wait->done(wait->context, result, false);
  }
  thread->ended.push_back(wait);
}

// Starts taking the wait off its list: its lock is what it waits for now.
void BeginUnlisting(AsyncWait* wait, WaitResult otherwise) {
  wait->stage = Stage::kUnlisting;
  wait->otherwise = otherwise;
  wait->unlistingSince = NowMs();
  wait->deadline = wait->unlistingSince + kLockBoundMs;
}

// With the word's lock held: takes the entries of waits on one word off its
// lists, in one pass over each list.
void RemoveWaits(const std::vector<AsyncWait*>& waits) {
  for (LONG index = 0; index < kMaxLists; index++) {
    std::unordered_set<uint64_t> ending;
    HANDLE listHandle = NULL;
    for (AsyncWait* wait : waits) {
      if (wait->handles.mine != index) continue;
      ending.insert(KeyOf(wait->waiter));
      listHandle = wait->handles.lists[index];
    }
    WaiterList* list = listHandle != NULL ? MapList(listHandle) : NULL;
    if (list == NULL) continue;
    LONG count = CountOf(list);
    LONG kept = 0;
    for (LONG i = 0; i < count; i++) {
      Waiter entry = list->entries[i];
      if (ending.count(KeyOf(entry)) != 0) continue;
      if (kept != i) WriteEntry(list, kept, entry);
      kept++;
    }
    list->count = kept;
    UnmapList(list);
  }
}

// With the word's lock held, taken through `held`'s handle: what each of the
// thread's waits on the word needs it for, oldest first, in one hold.
void ServeWord(WaitThread* thread, AsyncWait* held) {
  int64_t now = NowMs();
  std::vector<AsyncWait*> waits = thread->waits;
  std::vector<AsyncWait*> unlisting;
  for (AsyncWait* wait : waits) {
    if (std::strcmp(wait->name.text, held->name.text) != 0) continue;
    bool due = wait->deadline >= 0 && now >= wait->deadline;
    switch (wait->stage) {
      case Stage::kLocking: {
        if (wait->cancelled) {
          Settle(thread, wait, WaitResult::kCancelled, 0);
          break;
        }
        if (due) {
          bool changed = *static_cast<volatile int32_t*>(wait->address) != wait->value;
          Settle(thread, wait, changed ? WaitResult::kOk : WaitResult::kTimedOut, 0);
          break;
        }
        Listing listing = ListLocked(wait->name, &wait->handles, wait->address, wait->value,
                                     &wait->waiter, &wait->event);
        if (listing == Listing::kListed) {
          wait->stage = Stage::kListed;
          break;
        }
        Settle(thread, wait, listing == Listing::kNotEqual ? WaitResult::kOk : WaitResult::kFailed,
               GetLastError());
        break;
      }
      case Stage::kListed:
        if (!wait->cancelled && !due) break;
        BeginUnlisting(wait, wait->cancelled ? WaitResult::kCancelled : WaitResult::kTimedOut);
        unlisting.push_back(wait);
        break;
      case Stage::kUnlisting:
        unlisting.push_back(wait);
        break;
      default:
        break;
    }
  }
  // All at once, then the wakes that reached cancelled ones go on to the
  // oldest waiters left.
  RemoveWaits(unlisting);
  uint64_t passed = 0;
  for (AsyncWait* wait : unlisting) {
    bool woken = IsSet(wait->event);
    if (woken && wait->cancelled) passed++;
    Settle(thread, wait, woken && !wait->cancelled ? WaitResult::kOk : wait->otherwise, 0);
  }
  if (passed > 0) PassOnLocked(held->name, &held->handles, passed);
  Release(held->handles.lock);
}

// A listed wait's event was set.
void Signalled(WaitThread* thread, AsyncWait* wait) {
  if (wait->stage != Stage::kListed) return;
  // A cancelled wait hands the wake on, under the lock.
  if (wait->cancelled) BeginUnlisting(wait, WaitResult::kCancelled);
  else Settle(thread, wait, WaitResult::kOk, 0);
}

// Ends what is due: settled starts, cancels, deadlines. With asyncLock held.
void Sweep(WaitThread* thread) {
  int64_t now = NowMs();
  std::vector<AsyncWait*> waits = thread->waits;
  for (AsyncWait* wait : waits) {
    bool due = wait->deadline >= 0 && now >= wait->deadline;
    switch (wait->stage) {
      case Stage::kSettled:
        Settle(thread, wait, wait->result, wait->error);
        break;
      case Stage::kLocking:
        if (wait->cancelled) {
          Settle(thread, wait, WaitResult::kCancelled, 0);
        } else if (due) {
          bool changed = *static_cast<volatile int32_t*>(wait->address) != wait->value;
          Settle(thread, wait, changed ? WaitResult::kOk : WaitResult::kTimedOut, 0);
        }
        break;
      case Stage::kListed:
        if (!wait->cancelled && !due) break;
        // A wake that came as the wait ended is its own.
        if (!wait->cancelled && IsSet(wait->event)) Settle(thread, wait, WaitResult::kOk, 0);
        else BeginUnlisting(wait, wait->cancelled ? WaitResult::kCancelled : WaitResult::kTimedOut);
        break;
      case Stage::kUnlisting:
        // A cancelled wait tries longer, for the wake it may have to hand on.
        if (due && wait->cancelled && !thread->stopping && now - wait->unlistingSince < kCancelBoundMs) {
          wait->deadline = std::min(now + kLockBoundMs, wait->unlistingSince + kCancelBoundMs);
          break;
        }
        // The lock stayed taken: the entry stays, and dies with our event. A
        // wake that a cancelled wait got meanwhile is lost with it.
        if (due) {
          bool woken = !wait->cancelled && IsSet(wait->event);
          Settle(thread, wait, woken ? WaitResult::kOk : wait->otherwise, 0);
        }
        break;
      case Stage::kEnded:
        break;
    }
  }
}

DWORD WINAPI WaitThreadMain(void* data) {
  WaitThread* thread = static_cast<WaitThread*>(data);
  std::unique_lock<std::mutex> hold(asyncLock);
  int64_t idleSince = NowMs();
  for (;;) {
    thread->woken = false;
    Sweep(thread);
    int64_t now = NowMs();
    bool idle = thread->waits.empty() && thread->reserved == 0;
    if (!idle) idleSince = now;
    if (idle && (thread->stopping || now - idleSince >= kIdleMs)) break;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    AsyncWait* waits[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    int64_t next = idle ? idleSince + kIdleMs : -1;
    // The locks first, one per word, the word of the oldest wait first: a
    // system wait reports the first object it finds signalled, and a lock
    // that came free must not lose to events or to younger waits.
    for (AsyncWait* wait : thread->waits) {
      if (wait->deadline >= 0 && (next < 0 || wait->deadline < next)) next = wait->deadline;
      if (wait->stage != Stage::kLocking && wait->stage != Stage::kUnlisting) continue;
      bool seen = false;
      for (DWORD i = 0; i < count && !seen; i++) seen = std::strcmp(waits[i]->name.text, wait->name.text) == 0;
      if (seen) continue;
      handles[count] = wait->handles.lock;
      waits[count++] = wait;
    }
    DWORD locks = count;
    handles[count] = thread->control;
    waits[count++] = nullptr;
    for (AsyncWait* wait : thread->waits) {
      if (wait->stage != Stage::kListed) continue;
      handles[count] = wait->event;
      waits[count++] = wait;
    }
    hold.unlock();
    for (AsyncWait* wait : thread->ended) FreeWait(wait);
    thread->ended.clear();
    // Every object that is signalled, not only the first: each later look
    // starts past the last one found and does not wait.
    DWORD found[MAXIMUM_WAIT_OBJECTS];
    bool abandoned[MAXIMUM_WAIT_OBJECTS];
    DWORD founds = 0;
    bool failed = false;
    for (DWORD from = 0; from < count;) {
      DWORD woke = WaitForMultipleObjects(count - from, handles + from, FALSE, founds == 0 ? Left(next) : 0);
      bool gone = woke >= WAIT_ABANDONED_0 && woke < WAIT_ABANDONED_0 + (count - from);
      if (woke >= WAIT_OBJECT_0 + (count - from) && !gone) {
        failed = woke == WAIT_FAILED && founds == 0;
        break;
      }
      DWORD index = from + (gone ? woke - WAIT_ABANDONED_0 : woke - WAIT_OBJECT_0);
      found[founds] = index;
      abandoned[founds++] = gone;
      from = index + 1;
    }
    hold.lock();
    for (DWORD i = 0; i < founds; i++) {
      AsyncWait* wait = waits[found[i]];
      if (wait == nullptr) continue;
      if (found[i] < locks) {
        if (abandoned[i]) Repair(wait->name, wait->handles.lists[0]);
        ServeWord(thread, wait);
      } else {
        Signalled(thread, wait);
      }
    }
    if (failed) {
      // One of the objects is unusable: end the wait that holds it.
      bool ended = false;
      for (DWORD i = 0; i < count && !ended; i++) {
        DWORD flags;
        // Asks about the handle without taking a mutex.
        if (waits[i] != nullptr && waits[i]->stage != Stage::kEnded &&
            !GetHandleInformation(handles[i], &flags)) {
          Settle(thread, waits[i], WaitResult::kFailed, GetLastError());
          ended = true;
        }
      }
      // Not one of ours: do not spin while it lasts.
      if (!ended) {
        hold.unlock();
        Sleep(10);
        hold.lock();
      }
    }
  }
  for (size_t i = 0; i < threads->size(); i++) {
    if ((*threads)[i] == thread) {
      (*threads)[i] = threads->back();
      threads->pop_back();
      break;
    }
  }
  if (finished == nullptr) finished = new std::vector<HANDLE>();
  finished->push_back(thread->thread);
  hold.unlock();
  for (AsyncWait* wait : thread->ended) FreeWait(wait);
  CloseHandle(thread->control);
  delete thread;
  return 0;
}

// Joins the threads that ended; with asyncLock held, only those that ended.
void ReapFinished(bool all) {
  if (finished == nullptr) return;
  std::vector<HANDLE> left;
  for (HANDLE handle : *finished) {
    if (all || WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
      if (all) WaitForSingleObject(handle, INFINITE);
      CloseHandle(handle);
    } else {
      left.push_back(handle);
    }
  }
  finished->swap(left);
}

// A thread with room for one more wait, which is promised to the caller.
// With asyncLock held; null with the error set.
WaitThread* Reserve() {
  if (threads == nullptr) threads = new std::vector<WaitThread*>();
  if (waitsById == nullptr) waitsById = new std::map<AsyncWaitId, AsyncWait*>();
  for (WaitThread* thread : *threads) {
    if (!thread->stopping && thread->waits.size() + thread->reserved < kWaitsPerThread) {
      thread->reserved++;
      return thread;
    }
  }
  ReapFinished(false);
  HANDLE control = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (control == NULL) return nullptr;
  WaitThread* thread = new WaitThread{NULL, control, {}, 1, false, false, {}};
  thread->thread = CreateThread(NULL, kStackBytes, WaitThreadMain, thread,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
  if (thread->thread == NULL) {
    DWORD error = GetLastError();
    CloseHandle(control);
    delete thread;
    SetLastError(error);
    return nullptr;
  }
  threads->push_back(thread);
  return thread;
}

// Marks the wait cancelled, for its thread to end it without touching the
// word. One that is listed leaves the list at once when its lock is free, so
// that no notify counts it from now on, and hands on a wake that reached it.
// With asyncLock held.
void Cancel(AsyncWait* wait) {
  wait->cancelled = true;
  if (wait->stage == Stage::kListed &&
      Took(WaitForSingleObject(wait->handles.lock, 0), wait->name, wait->handles.lists[0])) {
    EndListedLocked(wait->name, &wait->handles, wait->waiter, wait->event, true);
    Release(wait->handles.lock);
    wait->stage = Stage::kSettled;
  }
  Wake(wait->thread);
}

// Takes listed waits of one word off its lists at once when its lock is
// free, and hands on the wakes that reached them to waiters still waiting;
// the others are left to Cancel. With asyncLock held.
void UnlistTogether(AsyncWait** waits, size_t count) {
  AsyncWait* listed = nullptr;
  for (size_t i = 0; i < count && listed == nullptr; i++) {
    if (waits[i]->stage == Stage::kListed) listed = waits[i];
  }
  if (listed == nullptr ||
      !Took(WaitForSingleObject(listed->handles.lock, 0), listed->name, listed->handles.lists[0]))
    return;
  std::vector<AsyncWait*> ending;
  for (size_t i = 0; i < count; i++) {
    if (waits[i]->stage == Stage::kListed) ending.push_back(waits[i]);
  }
  RemoveWaits(ending);
  uint64_t woken = 0;
  for (AsyncWait* wait : ending) {
    if (IsSet(wait->event)) woken++;
    wait->stage = Stage::kSettled;
  }
  if (woken > 0) PassOnLocked(listed->name, &listed->handles, woken);
  Release(listed->handles.lock);
}

}  // namespace

WaitQueue* NewWaitQueue(void* /*eventLoop*/, WaitDone done) { return new WaitQueue{done}; }

bool StartAsyncWait(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                    void* context, AsyncWaitId* id) {
  AsyncWait* wait = new AsyncWait{0, queue, nullptr, queue->done, context, word.address, value,
                                  NameOf(word), WordHandles(), Waiter{GetCurrentProcessId(), serials.fetch_add(1)},
                                  NULL, Stage::kLocking, false, DeadlineOf(timeoutNs),
                                  WaitResult::kOk, WaitResult::kOk, 0, 0};
  WaitThread* thread;
  {
    std::lock_guard<std::mutex> hold(asyncLock);
    thread = Reserve();
  }
  if (thread == nullptr || !OpenForWaiting(wait->name, &wait->handles)) {
    DWORD error = GetLastError();
    if (thread != nullptr) {
      std::lock_guard<std::mutex> hold(asyncLock);
      thread->reserved--;
      Wake(thread);
    }
    delete wait;
    SetLastError(error);
    return false;
  }
  // Listed here when the lock is free; else the thread lists it once it gets
  // the lock, so that no other process's lock holds the caller.
  if (Took(WaitForSingleObject(wait->handles.lock, 0), wait->name, wait->handles.lists[0])) {
    Listing listing = ListLocked(wait->name, &wait->handles, word.address, value,
                                 &wait->waiter, &wait->event);
    DWORD error = GetLastError();
    Release(wait->handles.lock);
    if (listing == Listing::kFailed) {
      {
        std::lock_guard<std::mutex> hold(asyncLock);
        thread->reserved--;
        Wake(thread);
      }
      FreeWait(wait);
      SetLastError(error);
      return false;
    }
    wait->stage = listing == Listing::kListed ? Stage::kListed : Stage::kSettled;
  }
  std::lock_guard<std::mutex> hold(asyncLock);
  thread->reserved--;
  thread->waits.push_back(wait);
  wait->thread = thread;
  wait->id = ++lastId;
  (*waitsById)[wait->id] = wait;
  *id = wait->id;
  Wake(thread);
  return true;
}

bool CancelAsyncWait(WaitQueue* /*queue*/, AsyncWaitId id) {
  std::lock_guard<std::mutex> hold(asyncLock);
  if (waitsById == nullptr) return false;
  auto found = waitsById->find(id);
  if (found == waitsById->end()) return false;
  Cancel(found->second);
  waitsById->erase(found);
  return true;
}

void KeepLoopAlive(WaitQueue* /*queue*/, bool /*alive*/) {}

namespace {

// Cancels waits taken out of waitsById, under one hold of asyncLock: no wait
// of them can take a wake handed on by another, nor end meanwhile.
void CancelTogether(std::vector<AsyncWait*>& ending) {
  for (AsyncWait* wait : ending) wait->cancelled = true;
  // Listed waits on one word leave its lists together, under one hold of its
  // lock, so that a worker or a process with many waits ends quickly.
  std::sort(ending.begin(), ending.end(), [](const AsyncWait* a, const AsyncWait* b) {
    return std::strcmp(a->name.text, b->name.text) < 0;
  });
  for (size_t start = 0; start < ending.size();) {
    size_t end = start + 1;
    while (end < ending.size() && std::strcmp(ending[end]->name.text, ending[start]->name.text) == 0) end++;
    UnlistTogether(&ending[start], end - start);
    start = end;
  }
  for (AsyncWait* wait : ending) Cancel(wait);
}

}  // namespace

void CancelAsyncWaits(WaitQueue* /*queue*/, const AsyncWaitId* ids, size_t count, bool* cancelled) {
  std::lock_guard<std::mutex> hold(asyncLock);
  std::vector<AsyncWait*> ending;
  for (size_t i = 0; i < count; i++) {
    auto found = waitsById != nullptr ? waitsById->find(ids[i]) : std::map<AsyncWaitId, AsyncWait*>::iterator();
    cancelled[i] = waitsById != nullptr && found != waitsById->end();
    if (!cancelled[i]) continue;
    ending.push_back(found->second);
    waitsById->erase(found);
  }
  CancelTogether(ending);
}

void CancelAllAsyncWaits(WaitQueue* queue) {
  std::lock_guard<std::mutex> hold(asyncLock);
  if (waitsById == nullptr) return;
  std::vector<AsyncWait*> ending;
  for (auto at = waitsById->begin(); at != waitsById->end();) {
    if (at->second->queue == queue) {
      ending.push_back(at->second);
      at = waitsById->erase(at);
    } else {
      ++at;
    }
  }
  CancelTogether(ending);
}

void DeleteWaitQueue(WaitQueue* queue, void (*deleted)(void*), void* data) {
  delete queue;
  deleted(data);
}

void StopAsyncWaits() {
  std::vector<HANDLE> running;
  {
    std::lock_guard<std::mutex> hold(asyncLock);
    if (threads != nullptr) {
      for (WaitThread* thread : *threads) {
        thread->stopping = true;
        Wake(thread);
        HANDLE copy = NULL;
        if (DuplicateHandle(GetCurrentProcess(), thread->thread, GetCurrentProcess(), &copy, 0,
                            FALSE, DUPLICATE_SAME_ACCESS))
          running.push_back(copy);
      }
    }
  }
  // Cancelled waits still taking themselves off their lists end within the
  // lock's bound.
  for (HANDLE handle : running) {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
  }
  std::lock_guard<std::mutex> hold(asyncLock);
  ReapFinished(true);
  delete finished;
  finished = nullptr;
  if (threads != nullptr && threads->empty()) {
    delete threads;
    threads = nullptr;
  }
  if (waitsById != nullptr && waitsById->empty()) {
    delete waitsById;
    waitsById = nullptr;
  }
}

const char* WaitQueueMethod(const WaitQueue* /*queue*/) { return "threads"; }
