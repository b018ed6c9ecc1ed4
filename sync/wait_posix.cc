// Linux waits: shared futexes on the mapped word itself. The kernel keys a
// futex in a shared file mapping on the file and offset, so views at other
// addresses, other processes and plain futex calls in C meet here.
//
// Asynchronous waits take one of three ways, the best the system allows:
// - "io_uring": each wait is a futex wait of an io_uring of the loop's own,
//   whose completions the loop polls; no thread stands between a wake and
//   the loop, and each wait is its own waiter in the kernel.
// - "futex_waitv": waiter threads of ours, each sleeping on up to 127 words.
// - "futex": a thread of ours per pending wait, for kernels before 5.16.
#include "sync/wait.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
#ifndef SYS_io_uring_setup
#define SYS_io_uring_setup 425
#define SYS_io_uring_enter 426
#define SYS_io_uring_register 427
#endif

namespace {

const int kOpFutexWait = 51;
const uint32_t kFutex2SizeU32 = 0x02;

// Our own waits take wakes with bit 0; a thread of the "futex" way also
// takes one other bit, which only a cancel of its wait sets.
const uint32_t kWakeBit = 1;

long Futex(int32_t* address, int op, int32_t value, const struct timespec* timeout,
           uint32_t bitset) {
  return syscall(SYS_futex, address, op, value, timeout, nullptr, bitset);
}

int64_t Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A deadline on the monotonic clock, in nanoseconds; INT64_MAX for none.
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

}  // namespace

WaitResult WaitOnWord(const WaitWord& word, int32_t value, int64_t timeoutNs, bool checked) {
  int64_t deadline = DeadlineAfter(timeoutNs);
  struct timespec at = Timespec(deadline);
  for (;;) {
    // The bitset form takes an absolute deadline on the monotonic clock.
    long status = Futex(word.address, FUTEX_WAIT_BITSET, value,
                        deadline == INT64_MAX ? nullptr : &at, kWakeBit);
    if (status == 0) return WaitResult::kOk;
    if (errno != EINTR) return FromError(errno, checked);
  }
}

int64_t WakeWord(const WaitWord& word, uint32_t count) {
  int32_t wakes = count > INT_MAX ? INT_MAX : static_cast<int32_t>(count);
  // Plain FUTEX_WAKE, as a C peer makes it: it wakes every bitset.
  long woken = Futex(word.address, FUTEX_WAKE, wakes, nullptr, 0);
  return woken < 0 ? -1 : woken;
}

// ---- waiter threads ("futex_waitv" and "futex") ---------------------------------

namespace {

struct WaiterThread;
struct Group;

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

struct WaitQueue {
  bool ring;
  WaitDone done;
  // Waits on threads of ours, newest first.
  Member* members = nullptr;
  // The io_uring way.
  pthread_t owner;
  int fd = -1;
  void* rings = nullptr;
  size_t ringsBytes = 0;
  void* entries = nullptr;
  size_t entriesBytes = 0;
  unsigned* sqHead = nullptr;
  unsigned* sqTail = nullptr;
  unsigned* sqFlags = nullptr;
  unsigned sqMask = 0;
  unsigned* sqArray = nullptr;
  unsigned* cqHead = nullptr;
  unsigned* cqTail = nullptr;
  unsigned cqMask = 0;
  struct io_uring_cqe* cqes = nullptr;
  struct io_uring_sqe* sqes = nullptr;
  void* poll = nullptr;
  void (*deleted)(void*) = nullptr;
  void* deletedData = nullptr;
};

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

bool CancelOnThread(AsyncWaitId id) {
  std::unique_lock<std::mutex> hold(threadsLock);
  Threads& threads = Shared();
  auto found = threads.members.find(id);
  if (found == threads.members.end()) return false;
  TakeOff(found->second, hold);
  return true;
}

}  // namespace

// ---- io_uring ------------------------------------------------------------------

namespace {

// libuv's poll handle, reached through the host's own exports; only the
// calls are needed, and the handle's first field is its data pointer.
struct UvCalls {
  size_t (*handleSize)(int type);
  int (*pollInit)(void* loop, void* handle, int fd);
  int (*pollStart)(void* handle, int events, void (*callback)(void*, int, int));
  int (*pollStop)(void* handle);
  void (*close)(void* handle, void (*callback)(void*));
  void (*ref)(void* handle);
  void (*unref)(void* handle);
};

const int kUvPoll = 8;
const int kUvReadable = 1;

bool FindUv(UvCalls* uv) {
  void* all = RTLD_DEFAULT;
  uv->handleSize = reinterpret_cast<size_t (*)(int)>(dlsym(all, "uv_handle_size"));
  uv->pollInit = reinterpret_cast<int (*)(void*, void*, int)>(dlsym(all, "uv_poll_init"));
  uv->pollStart =
      reinterpret_cast<int (*)(void*, int, void (*)(void*, int, int))>(dlsym(all, "uv_poll_start"));
  uv->pollStop = reinterpret_cast<int (*)(void*)>(dlsym(all, "uv_poll_stop"));
  uv->close = reinterpret_cast<void (*)(void*, void (*)(void*))>(dlsym(all, "uv_close"));
  uv->ref = reinterpret_cast<void (*)(void*)>(dlsym(all, "uv_ref"));
  uv->unref = reinterpret_cast<void (*)(void*)>(dlsym(all, "uv_unref"));
  return uv->handleSize != nullptr && uv->pollInit != nullptr && uv->pollStart != nullptr &&
         uv->pollStop != nullptr && uv->close != nullptr && uv->ref != nullptr &&
         uv->unref != nullptr;
}

UvCalls uv;

int Enter(int fd, unsigned submit, unsigned flags) {
  for (;;) {
    long status = syscall(SYS_io_uring_enter, fd, submit, 0, flags, nullptr, 0);
    if (status >= 0 || errno != EINTR) return static_cast<int>(status);
  }
}

void CloseRing(WaitQueue* queue) {
  if (queue->entries != nullptr) munmap(queue->entries, queue->entriesBytes);
  if (queue->rings != nullptr) munmap(queue->rings, queue->ringsBytes);
  if (queue->fd >= 0) close(queue->fd);
  queue->entries = queue->rings = nullptr;
  queue->fd = -1;
}

// False when the kernel or its rules offer no io_uring futex waits.
bool OpenRing(WaitQueue* queue) {
  struct io_uring_params params;
  memset(&params, 0, sizeof(params));
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
  // Completions beyond these wait in the kernel until there is room.
  params.cq_entries = 4096;
  int fd = static_cast<int>(syscall(SYS_io_uring_setup, 64, &params));
  if (fd < 0) return false;
  queue->fd = fd;
  if (!(params.features & IORING_FEAT_SINGLE_MMAP) || !(params.features & IORING_FEAT_NODROP)) {
    CloseRing(queue);
    return false;
  }
  size_t sqBytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  size_t cqBytes = params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe);
  queue->ringsBytes = sqBytes > cqBytes ? sqBytes : cqBytes;
  void* rings = mmap(nullptr, queue->ringsBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     fd, IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) {
    CloseRing(queue);
    return false;
  }
  queue->rings = rings;
  queue->entriesBytes = params.sq_entries * sizeof(struct io_uring_sqe);
  void* entries = mmap(nullptr, queue->entriesBytes, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  if (entries == MAP_FAILED) {
    CloseRing(queue);
    return false;
  }
  queue->entries = entries;
  char* base = static_cast<char*>(rings);
  queue->sqHead = reinterpret_cast<unsigned*>(base + params.sq_off.head);
  queue->sqTail = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
  queue->sqFlags = reinterpret_cast<unsigned*>(base + params.sq_off.flags);
  queue->sqMask = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
  queue->sqArray = reinterpret_cast<unsigned*>(base + params.sq_off.array);
  queue->cqHead = reinterpret_cast<unsigned*>(base + params.cq_off.head);
  queue->cqTail = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
  queue->cqMask = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
  queue->cqes = reinterpret_cast<struct io_uring_cqe*>(base + params.cq_off.cqes);
  queue->sqes = static_cast<struct io_uring_sqe*>(entries);
  // Kernels from 5.1 on have io_uring; futex waits came with 6.7.
  alignas(8) unsigned char bytes[sizeof(struct io_uring_probe) + 256 * sizeof(struct io_uring_probe_op)];
  memset(bytes, 0, sizeof(bytes));
  struct io_uring_probe* probe = reinterpret_cast<struct io_uring_probe*>(bytes);
  if (syscall(SYS_io_uring_register, fd, IORING_REGISTER_PROBE, probe, 256) < 0 ||
      probe->ops_len <= kOpFutexWait || !(probe->ops[kOpFutexWait].flags & IO_URING_OP_SUPPORTED)) {
    CloseRing(queue);
    return false;
  }
  return true;
}

// A free submission entry, zeroed; the ring is emptied at every call, so
// there always is one.
struct io_uring_sqe* NextEntry(WaitQueue* queue, unsigned* tail) {
  unsigned at = *tail & queue->sqMask;
  struct io_uring_sqe* entry = &queue->sqes[at];
  memset(entry, 0, sizeof(*entry));
  queue->sqArray[at] = at;
  (*tail)++;
  return entry;
}

// Hands `count` new entries to the kernel; false with errno set, and then
// the entries are taken back.
bool Submit(WaitQueue* queue, unsigned tail, unsigned count) {
  __atomic_store_n(queue->sqTail, tail, __ATOMIC_RELEASE);
  int taken = Enter(queue->fd, count, 0);
  if (taken == static_cast<int>(count)) return true;
  int error = taken < 0 ? errno : EBUSY;
  // Nothing was taken unless the kernel moved the head past them.
  unsigned head = __atomic_load_n(queue->sqHead, __ATOMIC_ACQUIRE);
  if (static_cast<int>(tail - head) > 0) __atomic_store_n(queue->sqTail, head, __ATOMIC_RELEASE);
  errno = error;
  return taken > 0;
}

// User data of our entries: a wait's context; odd values mark the entries
// whose completions say nothing of a wait (linked timeouts, cancels).
const uint64_t kNoWait = 1;

void Reap(WaitQueue* queue) {
  for (;;) {
    unsigned head = *queue->cqHead;
    unsigned tail = __atomic_load_n(queue->cqTail, __ATOMIC_ACQUIRE);
    if (head == tail) {
      // Completions that found no room wait in the kernel until asked for.
      if (!(__atomic_load_n(queue->sqFlags, __ATOMIC_ACQUIRE) & IORING_SQ_CQ_OVERFLOW)) return;
      if (Enter(queue->fd, 0, IORING_ENTER_GETEVENTS) < 0) return;
      if (*queue->cqHead == __atomic_load_n(queue->cqTail, __ATOMIC_ACQUIRE)) return;
      continue;
    }
    struct io_uring_cqe done = queue->cqes[head & queue->cqMask];
    __atomic_store_n(queue->cqHead, head + 1, __ATOMIC_RELEASE);
    if (done.user_data & kNoWait) continue;
    WaitResult result;
    if (done.res == 0 || done.res == -EAGAIN) {
      result = WaitResult::kOk;
    } else if (done.res == -ECANCELED) {
      // Ended by its linked timeout, or by a cancel whose caller knows.
      result = WaitResult::kTimedOut;
    } else {
      errno = -done.res;
      result = WaitResult::kFailed;
    }
    queue->done(reinterpret_cast<void*>(static_cast<uintptr_t>(done.user_data)), result, true);
  }
}

void Polled(void* handle, int /*status*/, int /*events*/) {
  Reap(*static_cast<WaitQueue**>(handle));
}

bool StartOnRing(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                 void* context, AsyncWaitId* id) {
  unsigned tail = *queue->sqTail;
  struct io_uring_sqe* wait = NextEntry(queue, &tail);
  wait->opcode = kOpFutexWait;
  wait->addr = reinterpret_cast<uintptr_t>(word.address);
  wait->addr2 = static_cast<uint32_t>(value);
  wait->addr3 = FUTEX_BITSET_MATCH_ANY;
  wait->fd = kFutex2SizeU32;
  wait->user_data = reinterpret_cast<uintptr_t>(context);
  unsigned count = 1;
  struct __kernel_timespec timeout;
  if (timeoutNs >= 0) {
    wait->flags = IOSQE_IO_LINK;
    timeout.tv_sec = timeoutNs / 1000000000;
    timeout.tv_nsec = timeoutNs % 1000000000;
    struct io_uring_sqe* timer = NextEntry(queue, &tail);
    timer->opcode = IORING_OP_LINK_TIMEOUT;
    timer->addr = reinterpret_cast<uintptr_t>(&timeout);
    timer->len = 1;
    timer->user_data = reinterpret_cast<uintptr_t>(context) | kNoWait;
    count = 2;
  }
  if (!Submit(queue, tail, count)) return false;
  *id = reinterpret_cast<uintptr_t>(context);
  return true;
}

void CancelOnRing(WaitQueue* queue, AsyncWaitId id) {
  unsigned tail = *queue->sqTail;
  struct io_uring_sqe* cancel = NextEntry(queue, &tail);
  cancel->opcode = IORING_OP_ASYNC_CANCEL;
  cancel->addr = id;
  cancel->user_data = kNoWait;
  // A cancel that cannot be handed over leaves the wait to its own end.
  Submit(queue, tail, 1);
}

void PollClosed(void* handle) {
  WaitQueue* queue = *static_cast<WaitQueue**>(handle);
  free(handle);
  void (*deleted)(void*) = queue->deleted;
  void* data = queue->deletedData;
  delete queue;
  if (deleted != nullptr) deleted(data);
}

// False with errno set; the queue then waits on threads of ours.
bool WatchRing(WaitQueue* queue, void* loop) {
  size_t size = uv.handleSize(kUvPoll);
  void* handle = calloc(1, size < sizeof(void*) ? sizeof(void*) : size);
  if (handle == nullptr) return false;
  int status = uv.pollInit(loop, handle, queue->fd);
  if (status != 0) {
    free(handle);
    errno = -status;
    return false;
  }
  status = uv.pollStart(handle, kUvReadable, Polled);
  if (status != 0) {
    // An initialised handle is the loop's until it is closed.
    uv.close(handle, free);
    errno = -status;
    return false;
  }
  *static_cast<WaitQueue**>(handle) = queue;
  uv.unref(handle);
  queue->poll = handle;
  return true;
}

}  // namespace

// ---- the boundary ----------------------------------------------------------------

WaitQueue* NewWaitQueue(void* eventLoop, WaitDone done) {
  WaitQueue* queue = new WaitQueue();
  queue->done = done;
  queue->owner = pthread_self();
  bool haveUv;
  {
    // Looked up once; not with call_once, which would bind a newer glibc.
    static std::mutex lookup;
    static int found = -1;
    std::lock_guard<std::mutex> hold(lookup);
    if (found < 0) found = FindUv(&uv) ? 1 : 0;
    haveUv = found == 1;
  }
  queue->ring = eventLoop != nullptr && haveUv && OpenRing(queue);
  if (queue->ring && !WatchRing(queue, eventLoop)) {
    CloseRing(queue);
    queue->ring = false;
  }
  if (!queue->ring) {
    std::lock_guard<std::mutex> hold(threadsLock);
    ThreadWay();
  }
  return queue;
}

bool StartAsyncWait(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                    void* context, AsyncWaitId* id) {
  if (queue->ring) return StartOnRing(queue, word, value, timeoutNs, context, id);
  return StartOnThread(queue, word, value, timeoutNs, context, id);
}

bool CancelAsyncWait(WaitQueue* queue, AsyncWaitId id) {
  if (!queue->ring) return CancelOnThread(id);
  if (pthread_equal(queue->owner, pthread_self())) CancelOnRing(queue, id);
  return false;
}

void KeepLoopAlive(WaitQueue* queue, bool alive) {
  if (!queue->ring) return;
  if (alive) uv.ref(queue->poll);
  else uv.unref(queue->poll);
}

void CancelAllAsyncWaits(WaitQueue* queue) {
  if (queue->ring) {
    // Closing the ring ends its waits in the kernel.
    CloseRing(queue);
    return;
  }
  std::unique_lock<std::mutex> hold(threadsLock);
  while (queue->members != nullptr) TakeOff(queue->members, hold);
}

void DeleteWaitQueue(WaitQueue* queue, void (*deleted)(void*), void* data) {
  if (queue->ring) {
    CloseRing(queue);
    // The handle goes with the loop's next turn.
    queue->deleted = deleted;
    queue->deletedData = data;
    uv.pollStop(queue->poll);
    uv.close(queue->poll, PollClosed);
    return;
  }
  delete queue;
  if (deleted != nullptr) deleted(data);
}

void StopAsyncWaits() {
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

const char* WaitQueueMethod(const WaitQueue* queue) {
  if (queue->ring) return "io_uring";
  std::lock_guard<std::mutex> hold(threadsLock);
  return ThreadWay() == kWaitv ? "futex_waitv" : "futex";
}
