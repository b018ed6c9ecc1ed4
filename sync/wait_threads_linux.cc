// Waits on threads of ours, for queues without io_uring: "futex_waitv"
// where the kernel has it (5.16 on), else "futex".
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/wait_linux.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace {
struct WaiterThread;
struct Group;
}  // namespace

// One pending wait on a thread of ours.
struct Member {
  AsyncWaitId id;
  WaitQueue* queue;
  void* context;
  int32_t* address;
  Group* group;
  Member* older;
  Member* newer;
  Member* queuePrevious;
  Member* queueNext;
  int64_t deadline;
  std::multimap<int64_t, Member*>::iterator timer;
};

namespace {

// The waits of one thread on one word and value, oldest first. The thread
// holds one waiter in the kernel for all of them, so each wake that the
// kernel counts ends exactly one of them. A word's waits are spread over as
// many threads as there are, one group on each, so that a wake of many
// reaches as many of them as it can.
struct Group {
  std::string key;
  int32_t value;
  WaiterThread* thread;
  int slot;
  Member* oldest;
  Member* newest;
};

// futex_waitv takes 128 words; the first is the thread's own control word.
const int kSlots = 127;
const int kMaxThreads = 200;
const int64_t kIdleNs = 10LL * 1000000000;

struct WaiterThread {
  pthread_t handle;
  // Bumped, and woken, whenever the thread must look at its words again.
  std::atomic<uint32_t> control{0};
  Group* slots[kSlots] = {};
  uint32_t generations[kSlots] = {};
  int used = 0;
  int capacity = 1;
  std::multimap<int64_t, Member*> timers;
  // The deadline of the sleep the thread is in, INT64_MIN while it is awake.
  int64_t sleepsUntil = INT64_MIN;
  // "futex" way: the bit a cancel wakes, and the group it sleeps on now.
  uint32_t cancelBit = 0;
  Group* sleepingOn = nullptr;
  uint64_t wakings = 0;
  bool stopping = false;
  bool finished = false;
  uint64_t mark = 0;
};

enum Way { kUnknown, kWaitv, kFutex };

// What the waiter threads share; made at the first use, under threadsLock.
struct Threads {
  Way way = kUnknown;
  std::vector<WaiterThread*> all;
  // The groups of each word and value, one per thread, and the next to join.
  struct Groups {
    std::vector<Group*> all;
    size_t next = 0;
  };
  std::map<std::string, Groups> groups;
  uint64_t lastMark = 0;
  std::unordered_map<AsyncWaitId, Member*> members;
  AsyncWaitId lastId = 0;
  uint32_t lastBit = 0;
};

// A plain mutex needs no destructor, so threads still leaving at exit find it.
std::mutex threadsLock;
Threads* shared = nullptr;

// Called with threadsLock held.
Threads& Shared() {
  if (shared == nullptr) shared = new Threads();
  return *shared;
}

}  // namespace

namespace {

Way ThreadWay() {
  Threads& threads = Shared();
  if (threads.way == kUnknown) {
    // With no waiters, futex_waitv refuses its arguments; a kernel without it
    // does not know the call.
    long status = syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, 0);
    threads.way = status < 0 && errno == ENOSYS ? kFutex : kWaitv;
  }
  return threads.way;
}

void Wake(WaiterThread* thread) {
  thread->control.fetch_add(1);
  Futex(reinterpret_cast<int32_t*>(&thread->control), FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
}

void Unlink(Member* member) {
  Threads& threads = Shared();
  Group* group = member->group;
  (member->older != nullptr ? member->older->newer : group->oldest) = member->newer;
  (member->newer != nullptr ? member->newer->older : group->newest) = member->older;
  WaiterThread* thread = group->thread;
  if (member->deadline != INT64_MAX) thread->timers.erase(member->timer);
  WaitQueue* queue = member->queue;
  (member->queuePrevious != nullptr ? member->queuePrevious->queueNext : queue->members) =
      member->queueNext;
  if (member->queueNext != nullptr) member->queueNext->queuePrevious = member->queuePrevious;
  threads.members.erase(member->id);
  if (group->oldest == nullptr) {
    thread->slots[group->slot] = nullptr;
    thread->generations[group->slot]++;
    thread->used--;
    if (!group->key.empty()) {
      auto found = threads.groups.find(group->key);
      std::vector<Group*>& all = found->second.all;
      for (size_t i = 0; i < all.size(); i++) {
        if (all[i] == group) {
          all[i] = all.back();
          all.pop_back();
          break;
        }
      }
      if (all.empty()) threads.groups.erase(found);
    }
    delete group;
  }
}

// Ends a wait with `result`; called with the lock held, so that a cancel
// either finds the wait or knows that its end has come.
void End(Member* member, WaitResult result) {
  int error = errno;
  Unlink(member);
  errno = error;
  member->queue->done(member->context, result, false);
  delete member;
}

// The group goes with its last wait, and its slot is emptied then.
void EndGroup(Group* group, WaitResult result) {
  Group** slot = &group->thread->slots[group->slot];
  while (*slot == group) End(group->oldest, result);
}

void ExpireTimers(WaiterThread* self) {
  int64_t now = Now();
  while (!self->timers.empty() && self->timers.begin()->first <= now)
    End(self->timers.begin()->second, WaitResult::kTimedOut);
}

// One futex_waitv sleep on every word of the thread, with the lock let go.
void SleepOnWords(WaiterThread* self, std::unique_lock<std::mutex>& hold) {
  struct futex_waitv words[kSlots + 1];
  int slotOf[kSlots + 1];
  uint32_t generationOf[kSlots + 1];
  memset(words, 0, sizeof(words));
  words[0].uaddr = reinterpret_cast<uintptr_t>(&self->control);
  words[0].val = self->control.load();
  words[0].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
  int count = 1;
  for (int slot = 0; slot < kSlots; slot++) {
    Group* group = self->slots[slot];
    if (group == nullptr) continue;
    // A changed word counts as woken. Two wakes within one sleep report only
    // the later one, so a wake that was counted is found here too.
    if (__atomic_load_n(group->oldest->address, __ATOMIC_SEQ_CST) != group->value) {
      EndGroup(group, WaitResult::kOk);
      continue;
    }
    words[count].uaddr = reinterpret_cast<uintptr_t>(group->oldest->address);
    words[count].val = static_cast<uint32_t>(group->value);
    words[count].flags = FUTEX_32;
    slotOf[count] = slot;
    generationOf[count] = self->generations[slot];
    count++;
  }
  int64_t until = self->timers.empty() ? INT64_MAX : self->timers.begin()->first;
  if (count == 1 && until == INT64_MAX) until = Now() + kIdleNs;
  self->sleepsUntil = until;
  struct timespec at = Timespec(until);
  hold.unlock();
  long status = syscall(SYS_futex_waitv, words, count, 0, until == INT64_MAX ? nullptr : &at,
                        CLOCK_MONOTONIC);
  int error = errno;
  hold.lock();
  self->sleepsUntil = INT64_MIN;
  self->wakings++;
  if (status > 0) {
    int slot = slotOf[status];
    // A cancel that took the whole group meanwhile had the wake.
    if (self->generations[slot] == generationOf[status]) End(self->slots[slot]->oldest, WaitResult::kOk);
  } else if (status < 0 && error == EFAULT) {
    // Only a word that is no longer mapped; never ours, but never spin on it.
    for (int i = 1; i < count; i++) {
      int slot = slotOf[i];
      if (self->generations[slot] != generationOf[i]) continue;
      if (Futex(reinterpret_cast<int32_t*>(words[i].uaddr), FUTEX_WAKE, 0, nullptr, 0) < 0) {
        errno = EFAULT;
        EndGroup(self->slots[slot], WaitResult::kFailed);
      }
    }
  } else if (status < 0 && error == ETIMEDOUT && count == 1 && self->timers.empty() &&
             self->used == 0) {
    // Idle for a while: let the thread go, but keep enough of them.
    self->finished = true;
  }
}

// The "futex" way: one wait, with the bit that only its cancel wakes.
void SleepOnWord(WaiterThread* self, std::unique_lock<std::mutex>& hold) {
  Group* group = self->slots[0];
  if (group == nullptr) {
    uint32_t seen = self->control.load();
    struct timespec idle = Timespec(kIdleNs);
    hold.unlock();
    long status = Futex(reinterpret_cast<int32_t*>(&self->control), FUTEX_WAIT_PRIVATE,
                        static_cast<int32_t>(seen), &idle, 0);
    int error = errno;
    hold.lock();
    if (status < 0 && error == ETIMEDOUT && self->slots[0] == nullptr) self->finished = true;
    return;
  }
  Member* member = group->oldest;
  int32_t* address = member->address;
  int64_t deadline = member->deadline;
  uint32_t generation = self->generations[0];
  struct timespec at = Timespec(deadline);
  self->sleepingOn = group;
  hold.unlock();
  long status = Futex(address, FUTEX_WAIT_BITSET, group->value,
                      deadline == INT64_MAX ? nullptr : &at, kWakeBit | self->cancelBit);
  int error = errno;
  hold.lock();
  self->sleepingOn = nullptr;
  self->wakings++;
  // Cancelled meanwhile: the cancel owns the wait.
  if (self->generations[0] != generation) return;
  if (status == 0) {
    // Woken by a wake or, rarely, by another wait's cancel sharing our bit:
    // a wake that may be spurious, never one that is lost.
    End(member, WaitResult::kOk);
  } else if (error != EINTR) {
    End(member, FromError(error, true));
  }
}

void* RunWaiterThread(void* data) {
  WaiterThread* self = static_cast<WaiterThread*>(data);
  // So that a look at the process's threads tells ours apart.
  pthread_setname_np(pthread_self(), "vesnara-wait");
  std::unique_lock<std::mutex> hold(threadsLock);
  while (!self->stopping && !self->finished) {
    ExpireTimers(self);
    if (self->capacity > 1) SleepOnWords(self, hold);
    else SleepOnWord(self, hold);
  }
  self->finished = true;
  return nullptr;
}

// Null with errno set.
WaiterThread* StartThread(int capacity) {
  Threads& threads = Shared();
  WaiterThread* thread = new WaiterThread();
  thread->capacity = capacity;
  thread->cancelBit = 2u << (threads.lastBit++ % 31);
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    // A waiter needs little stack, and hundreds of them must fit anywhere.
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    // Signals are the host's business, not a waiter's.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    error = pthread_create(&thread->handle, &attributes, RunWaiterThread, thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    delete thread;
    errno = error;
    return nullptr;
  }
  threads.all.push_back(thread);
  return thread;
}

// Joins the threads that let themselves go; called with the lock held.
void ReapFinished(std::unique_lock<std::mutex>& hold) {
  Threads& threads = Shared();
  std::vector<WaiterThread*> finished;
  for (size_t i = 0; i < threads.all.size();) {
    WaiterThread* thread = threads.all[i];
    if (thread->finished && thread->used == 0) {
      finished.push_back(thread);
      threads.all[i] = threads.all.back();
      threads.all.pop_back();
    } else {
      i++;
    }
  }
  if (finished.empty()) return;
  hold.unlock();
  for (WaiterThread* thread : finished) {
    pthread_join(thread->handle, nullptr);
    delete thread;
  }
  hold.lock();
}

std::string GroupKey(const WaitWord& word, int32_t value) {
  char tail[48];
  std::snprintf(tail, sizeof(tail), "\n%llu\n%ld", static_cast<unsigned long long>(word.offset),
                static_cast<long>(value));
  return std::string(word.sectionName) + tail;
}

}  // namespace

bool StartOnThread(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                   void* context, AsyncWaitId* id) {
  std::unique_lock<std::mutex> hold(threadsLock);
  Threads& threads = Shared();
  ReapFinished(hold);
  bool vector = ThreadWay() == kWaitv;
  Member* member = new Member{++threads.lastId, queue, context, word.address, nullptr, nullptr,
                              nullptr, nullptr, nullptr, DeadlineAfter(timeoutNs), {}};
  std::string key = vector ? GroupKey(word, value) : std::string();
  Threads::Groups* same = vector ? &threads.groups[key] : nullptr;
  // A thread with room that has no group of this word yet, else a new one.
  uint64_t mark = ++threads.lastMark;
  if (same != nullptr) {
    for (Group* each : same->all) each->thread->mark = mark;
  }
  WaiterThread* thread = nullptr;
  for (WaiterThread* each : threads.all) {
    if (!each->finished && !each->stopping && each->used < each->capacity && each->mark != mark) {
      thread = each;
      break;
    }
  }
  if (thread == nullptr && (!vector || static_cast<int>(threads.all.size()) < kMaxThreads)) {
    thread = StartThread(vector ? kSlots : 1);
    if (thread == nullptr && (same == nullptr || same->all.empty())) {
      int error = errno;
      if (same != nullptr) threads.groups.erase(key);
      delete member;
      errno = error;
      return false;
    }
  }
  Group* group = nullptr;
  bool wake = false;
  if (thread != nullptr) {
    int slot = 0;
    while (thread->slots[slot] != nullptr) slot++;
    group = new Group{key, value, thread, slot, nullptr, nullptr};
    thread->slots[slot] = group;
    thread->used++;
    if (same != nullptr) same->all.push_back(group);
    wake = true;
  } else if (same != nullptr && !same->all.empty()) {
    // Every thread has this word already: share their waiters in turn.
    group = same->all[same->next++ % same->all.size()];
  } else {
    if (same != nullptr) threads.groups.erase(key);
    delete member;
    errno = EAGAIN;
    return false;
  }
  thread = group->thread;
  member->group = group;
  member->older = group->newest;
  (group->newest != nullptr ? group->newest->newer : group->oldest) = member;
  group->newest = member;
  member->queueNext = queue->members;
  if (queue->members != nullptr) queue->members->queuePrevious = member;
  queue->members = member;
  if (member->deadline != INT64_MAX) {
    member->timer = thread->timers.emplace(member->deadline, member);
    // A joiner whose deadline comes first makes the thread sleep less.
    if (member->deadline < thread->sleepsUntil) wake = true;
  }
  threads.members[member->id] = member;
  *id = member->id;
  if (wake) Wake(thread);
  return true;
}

namespace {

// Takes a wait off its thread; called with the lock held. Returns once its
// thread no longer sleeps on the word for it.
void TakeOff(Member* member, std::unique_lock<std::mutex>& hold) {
  Group* group = member->group;
  WaiterThread* thread = group->thread;
  int32_t* address = member->address;
  bool alone = group->oldest == member && group->newest == member;
  bool vector = thread->capacity > 1;
  // Until the thread has left the kernel, its waiter there would take a
  // wake meant for someone else.
  bool sleeping = vector ? thread->sleepsUntil != INT64_MIN : thread->sleepingOn == group;
  uint64_t wakings = thread->wakings;
  int error = errno;
  Unlink(member);
  delete member;
  if (!alone) return;
  Wake(thread);
  while (sleeping && thread->wakings == wakings) {
    hold.unlock();
    // A thread in FUTEX_WAIT hears only its word: wake its bit until it has left.
    if (!vector) Futex(address, FUTEX_WAKE_BITSET, INT_MAX, nullptr, thread->cancelBit);
    sched_yield();
    hold.lock();
  }
  errno = error;
}

}  // namespace

bool CancelOnThread(AsyncWaitId id) {
  std::unique_lock<std::mutex> hold(threadsLock);
  Threads& threads = Shared();
  auto found = threads.members.find(id);
  if (found == threads.members.end()) return false;
  TakeOff(found->second, hold);
  return true;
}

void ChooseThreadWay() {
  std::lock_guard<std::mutex> hold(threadsLock);
  ThreadWay();
}

void CancelAllOnThreads(WaitQueue* queue) {
  std::unique_lock<std::mutex> hold(threadsLock);
  while (queue->members != nullptr) TakeOff(queue->members, hold);
}

void StopWaiterThreads() {
  std::vector<WaiterThread*> all;
  {
    std::lock_guard<std::mutex> hold(threadsLock);
    if (shared == nullptr) return;
    all.swap(shared->all);
    for (WaiterThread* thread : all) {
      thread->stopping = true;
      Wake(thread);
    }
  }
  // Joined, not detached: the library may be unloaded once this returns.
  for (WaiterThread* thread : all) {
    pthread_join(thread->handle, nullptr);
    delete thread;
  }
  std::lock_guard<std::mutex> hold(threadsLock);
  if (shared != nullptr && shared->all.empty() && shared->members.empty()) {
    delete shared;
    shared = nullptr;
  }
}

const char* ThreadWayName() {
  std::lock_guard<std::mutex> hold(threadsLock);
  return ThreadWay() == kWaitv ? "futex_waitv" : "futex";
}
