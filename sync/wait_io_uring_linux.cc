// The io_uring way: each wait is a futex wait of an io_uring of the loop's
// own, whose completions the loop polls.
//
// The kernel keeps a ring's futex waits in one list, newest first, and every
// cancel walks it to its wait; a linked timeout that fires is such a cancel.
// So that no cost grows with all the waits pending, deadlines are ours (one
// ring timeout for the earliest), expired waits are cancelled newest first,
// and a queue spreads its waits over rings of at most kPerRing each, which
// all signal one eventfd that the loop polls.
#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "sync/wait_linux.h"

#ifndef SYS_io_uring_setup
#define SYS_io_uring_setup 425
#define SYS_io_uring_enter 426
#define SYS_io_uring_register 427
#endif

namespace {

const int kOpFutexWait = 51;
const uint32_t kFutex2SizeU32 = 0x02;

// The longest list a cancel walks; a ring costs a descriptor and a few pages.
const unsigned kPerRing = 256;
const unsigned kSubmissions = 64;
// Each wait's own completion, one for its cancel, and the timeouts.
const unsigned kCompletions = 1024;

}  // namespace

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

struct Ring {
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
  // Its waits in the kernel, whose completions have not been reaped.
  unsigned pending = 0;
};

// One pending wait; its address is the user data of its entry.
struct RingWait {
  void* context;
  Ring* ring;
  uint64_t sequence;
  // How an end by a cancel reads: a cancel of ours, or its deadline.
  bool cancelled;
  bool expired;
  bool timed;
  std::multimap<int64_t, RingWait*>::iterator timer;
  RingWait* previous;
  RingWait* next;
};

void CloseOne(Ring* ring) {
  if (ring->entries != nullptr) munmap(ring->entries, ring->entriesBytes);
  if (ring->rings != nullptr) munmap(ring->rings, ring->ringsBytes);
  if (ring->fd >= 0) close(ring->fd);
  delete ring;
}

// Null with errno set. The first ring of a queue also asks whether the
// kernel has futex waits (6.7 on); null then with ENOSYS.
Ring* OpenOne(int event, bool probe) {
  struct io_uring_params params;
  memset(&params, 0, sizeof(params));
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
  // Completions beyond these wait in the kernel until there is room.
  params.cq_entries = kCompletions;
  int fd = static_cast<int>(syscall(SYS_io_uring_setup, kSubmissions, &params));
  if (fd < 0) return nullptr;
  Ring* ring = new Ring();
  ring->fd = fd;
  int error = ENOSYS;
  if (!(params.features & IORING_FEAT_SINGLE_MMAP) || !(params.features & IORING_FEAT_NODROP)) {
    CloseOne(ring);
    errno = error;
    return nullptr;
  }
  size_t sqBytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  size_t cqBytes = params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe);
  ring->ringsBytes = sqBytes > cqBytes ? sqBytes : cqBytes;
  void* rings = mmap(nullptr, ring->ringsBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                     fd, IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) {
    error = errno;
    CloseOne(ring);
    errno = error;
    return nullptr;
  }
  ring->rings = rings;
  ring->entriesBytes = params.sq_entries * sizeof(struct io_uring_sqe);
  void* entries = mmap(nullptr, ring->entriesBytes, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  if (entries == MAP_FAILED) {
    error = errno;
    CloseOne(ring);
    errno = error;
    return nullptr;
  }
  ring->entries = entries;
  char* base = static_cast<char*>(rings);
  ring->sqHead = reinterpret_cast<unsigned*>(base + params.sq_off.head);
  ring->sqTail = reinterpret_cast<unsigned*>(base + params.sq_off.tail);
  ring->sqFlags = reinterpret_cast<unsigned*>(base + params.sq_off.flags);
  ring->sqMask = *reinterpret_cast<unsigned*>(base + params.sq_off.ring_mask);
  ring->sqArray = reinterpret_cast<unsigned*>(base + params.sq_off.array);
  ring->cqHead = reinterpret_cast<unsigned*>(base + params.cq_off.head);
  ring->cqTail = reinterpret_cast<unsigned*>(base + params.cq_off.tail);
  ring->cqMask = *reinterpret_cast<unsigned*>(base + params.cq_off.ring_mask);
  ring->cqes = reinterpret_cast<struct io_uring_cqe*>(base + params.cq_off.cqes);
  ring->sqes = static_cast<struct io_uring_sqe*>(entries);
  if (probe) {
    alignas(8) unsigned char bytes[sizeof(struct io_uring_probe) + 256 * sizeof(struct io_uring_probe_op)];
    memset(bytes, 0, sizeof(bytes));
    struct io_uring_probe* found = reinterpret_cast<struct io_uring_probe*>(bytes);
    if (syscall(SYS_io_uring_register, fd, IORING_REGISTER_PROBE, found, 256) < 0 ||
        found->ops_len <= kOpFutexWait || !(found->ops[kOpFutexWait].flags & IO_URING_OP_SUPPORTED)) {
      CloseOne(ring);
      errno = ENOSYS;
      return nullptr;
    }
  }
  if (syscall(SYS_io_uring_register, fd, IORING_REGISTER_EVENTFD, &event, 1) < 0) {
    error = errno;
    CloseOne(ring);
    errno = error;
    return nullptr;
  }
  return ring;
}

// A free submission entry, zeroed; the ring is emptied at every call, so
// there always is one.
struct io_uring_sqe* NextEntry(Ring* ring, unsigned* tail) {
  unsigned at = *tail & ring->sqMask;
  struct io_uring_sqe* entry = &ring->sqes[at];
  memset(entry, 0, sizeof(*entry));
  ring->sqArray[at] = at;
  (*tail)++;
  return entry;
}

// Hands `count` new entries to the kernel; false with errno set, and then
// the entries are taken back.
bool Submit(Ring* ring, unsigned tail, unsigned count) {
  __atomic_store_n(ring->sqTail, tail, __ATOMIC_RELEASE);
  int taken = Enter(ring->fd, count, 0);
  if (taken == static_cast<int>(count)) return true;
  int error = taken < 0 ? errno : EBUSY;
  // Nothing was taken unless the kernel moved the head past them.
  unsigned head = __atomic_load_n(ring->sqHead, __ATOMIC_ACQUIRE);
  if (static_cast<int>(tail - head) > 0) __atomic_store_n(ring->sqTail, head, __ATOMIC_RELEASE);
  errno = error;
  return taken > 0;
}

// User data of our entries: a wait's record; kNoWait marks cancels, whose
// completions say nothing of a wait, and kTimer the timeouts, with their
// deadline above the two low bits.
const uint64_t kNoWait = 1;
const uint64_t kTimer = 2;
const int64_t kFarthest = INT64_MAX >> 2;

}  // namespace

struct RingSet {
  int event = -1;
  // The first ring holds the timeouts too, and stays for the queue's life.
  std::vector<Ring*> all;
  RingWait* waits = nullptr;
  uint64_t lastSequence = 0;
  std::multimap<int64_t, RingWait*> timers;
  // The deadlines of the timeouts in the kernel.
  std::multiset<int64_t> armed;
};

namespace {

// Asks for a timeout at the earliest deadline, unless one comes by then.
void ArmTimer(RingSet* set) {
  if (set->timers.empty()) return;
  int64_t earliest = set->timers.begin()->first;
  // A deadline centuries away must still fit in the user data.
  if (earliest > kFarthest) return;
  if (!set->armed.empty() && *set->armed.begin() <= earliest) return;
  Ring* home = set->all[0];
  struct __kernel_timespec at;
  at.tv_sec = earliest / 1000000000;
  at.tv_nsec = earliest % 1000000000;
  unsigned tail = *home->sqTail;
  struct io_uring_sqe* timer = NextEntry(home, &tail);
  timer->opcode = IORING_OP_TIMEOUT;
  timer->addr = reinterpret_cast<uintptr_t>(&at);
  timer->len = 1;
  timer->timeout_flags = IORING_TIMEOUT_ABS;
  timer->user_data = static_cast<uint64_t>(earliest) << 2 | kTimer;
  // The kernel copies the time at submission. Refused, the deadlines wait
  // for the next completion or start.
  if (Submit(home, tail, 1)) set->armed.insert(earliest);
}

void DropTimer(RingSet* set, RingWait* wait) {
  if (!wait->timed) return;
  set->timers.erase(wait->timer);
  wait->timed = false;
}

void Cancel(RingWait* wait) {
  Ring* ring = wait->ring;
  unsigned tail = *ring->sqTail;
  struct io_uring_sqe* cancel = NextEntry(ring, &tail);
  cancel->opcode = IORING_OP_ASYNC_CANCEL;
  cancel->addr = reinterpret_cast<uintptr_t>(wait);
  cancel->user_data = kNoWait;
  // A cancel that cannot be handed over leaves the wait to its own end.
  Submit(ring, tail, 1);
}

// Cancels the waits whose deadline has come, the newest of each ring first,
// so that each cancel finds its wait at the head of the kernel's list.
void Expire(RingSet* set) {
  int64_t now = Now();
  std::vector<RingWait*> due;
  while (!set->timers.empty() && set->timers.begin()->first <= now) {
    RingWait* wait = set->timers.begin()->second;
    DropTimer(set, wait);
    if (!wait->cancelled) {
      wait->expired = true;
      due.push_back(wait);
    }
  }
  std::sort(due.begin(), due.end(),
            [](const RingWait* a, const RingWait* b) { return a->sequence > b->sequence; });
  for (RingWait* wait : due) Cancel(wait);
}

// Takes the ring's completions; true if there were any.
bool Reap(WaitQueue* queue, Ring* ring) {
  RingSet* set = queue->uring;
  bool any = false;
  for (;;) {
    unsigned head = *ring->cqHead;
    unsigned tail = __atomic_load_n(ring->cqTail, __ATOMIC_ACQUIRE);
    if (head == tail) {
      // Completions that found no room wait in the kernel until asked for.
      if (!(__atomic_load_n(ring->sqFlags, __ATOMIC_ACQUIRE) & IORING_SQ_CQ_OVERFLOW)) return any;
      if (Enter(ring->fd, 0, IORING_ENTER_GETEVENTS) < 0) return any;
      if (*ring->cqHead == __atomic_load_n(ring->cqTail, __ATOMIC_ACQUIRE)) return any;
      continue;
    }
    any = true;
    struct io_uring_cqe done = ring->cqes[head & ring->cqMask];
    __atomic_store_n(ring->cqHead, head + 1, __ATOMIC_RELEASE);
    if ((done.user_data & 3) == kTimer) {
      auto found = set->armed.find(static_cast<int64_t>(done.user_data >> 2));
      if (found != set->armed.end()) set->armed.erase(found);
      continue;
    }
    if (done.user_data & kNoWait) continue;
    RingWait* wait = reinterpret_cast<RingWait*>(static_cast<uintptr_t>(done.user_data));
    WaitResult result;
    if (done.res == 0 || done.res == -EAGAIN) {
      result = WaitResult::kOk;
    } else if (done.res == -ECANCELED) {
      result = wait->cancelled ? WaitResult::kCancelled : WaitResult::kTimedOut;
    } else {
      result = WaitResult::kFailed;
    }
    DropTimer(set, wait);
    (wait->previous != nullptr ? wait->previous->next : set->waits) = wait->next;
    if (wait->next != nullptr) wait->next->previous = wait->previous;
    wait->ring->pending--;
    void* context = wait->context;
    delete wait;
    errno = -done.res;
    queue->done(context, result, true);
    // Code that the settled promise ran may have ended the queue's waits.
    if (set->all.empty()) return any;
  }
}

void Polled(void* handle, int /*status*/, int /*events*/) {
  WaitQueue* queue = *static_cast<WaitQueue**>(handle);
  RingSet* set = queue->uring;
  if (set->all.empty()) return;
  // Read before reaping, so that a completion that comes meanwhile polls again.
  uint64_t count;
  ssize_t ignored = read(set->event, &count, sizeof(count));
  (void)ignored;
  for (bool more = true; more;) {
    more = false;
    Expire(set);
    // Rings may be added while their waits' promises settle.
    for (size_t i = 0; i < set->all.size(); i++) more |= Reap(queue, set->all[i]);
  }
  if (set->all.empty()) return;
  // Rings left empty go, but the first and the last.
  size_t kept = 1;
  for (size_t i = 1; i < set->all.size(); i++) {
    Ring* ring = set->all[i];
    if (ring->pending == 0 && i + 1 < set->all.size()) CloseOne(ring);
    else set->all[kept++] = ring;
  }
  set->all.resize(kept);
  ArmTimer(set);
}

}  // namespace

bool StartOnRing(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                 void* context, AsyncWaitId* id) {
  RingSet* set = queue->uring;
  if (set->all.empty()) {
    errno = ECANCELED;
    return false;
  }
  Ring* ring = set->all.back();
  if (ring->pending >= kPerRing) {
    // Where no ring can be added, waits join the last one.
    Ring* added = OpenOne(set->event, false);
    if (added != nullptr) {
      set->all.push_back(added);
      ring = added;
    }
  }
  RingWait* wait = new RingWait{context, ring, ++set->lastSequence, false, false, false, {}, nullptr, set->waits};
  unsigned tail = *ring->sqTail;
  struct io_uring_sqe* entry = NextEntry(ring, &tail);
  entry->opcode = kOpFutexWait;
  entry->addr = reinterpret_cast<uintptr_t>(word.address);
  entry->addr2 = static_cast<uint32_t>(value);
  entry->addr3 = FUTEX_BITSET_MATCH_ANY;
  entry->fd = kFutex2SizeU32;
  entry->user_data = reinterpret_cast<uintptr_t>(wait);
  if (!Submit(ring, tail, 1)) {
    int error = errno;
    delete wait;
    errno = error;
    return false;
  }
  ring->pending++;
  if (set->waits != nullptr) set->waits->previous = wait;
  set->waits = wait;
  if (timeoutNs >= 0) {
    wait->timed = true;
    wait->timer = set->timers.emplace(DeadlineAfter(timeoutNs), wait);
    ArmTimer(set);
  }
  *id = reinterpret_cast<uintptr_t>(wait);
  return true;
}

void CancelOnRing(WaitQueue* queue, AsyncWaitId id) {
  RingWait* wait = reinterpret_cast<RingWait*>(static_cast<uintptr_t>(id));
  if (wait->cancelled) return;
  wait->cancelled = true;
  DropTimer(queue->uring, wait);
  // An expired wait has its cancel on the way already.
  if (!wait->expired) Cancel(wait);
}

void CloseRing(WaitQueue* queue) {
  RingSet* set = queue->uring;
  if (set == nullptr) return;
  // Closing the rings ends their waits in the kernel.
  for (Ring* ring : set->all) CloseOne(ring);
  set->all.clear();
  while (set->waits != nullptr) {
    RingWait* next = set->waits->next;
    delete set->waits;
    set->waits = next;
  }
  set->timers.clear();
  set->armed.clear();
}

namespace {

void PollClosed(void* handle) {
  WaitQueue* queue = *static_cast<WaitQueue**>(handle);
  free(handle);
  close(queue->uring->event);
  delete queue->uring;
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
  int status = uv.pollInit(loop, handle, queue->uring->event);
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

bool OpenRingQueue(WaitQueue* queue, void* eventLoop) {
  bool haveUv;
  {
    // Looked up once; not with call_once, which would bind a newer glibc.
    static std::mutex lookup;
    static int found = -1;
    std::lock_guard<std::mutex> hold(lookup);
    if (found < 0) found = FindUv(&uv) ? 1 : 0;
    haveUv = found == 1;
  }
  if (!haveUv) return false;
  RingSet* set = new RingSet();
  set->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Ring* home = set->event >= 0 ? OpenOne(set->event, true) : nullptr;
  if (home != nullptr) set->all.push_back(home);
  queue->uring = set;
  if (home == nullptr || !WatchRing(queue, eventLoop)) {
    CloseRing(queue);
    if (set->event >= 0) close(set->event);
    delete set;
    queue->uring = nullptr;
    return false;
  }
  return true;
}

void KeepRingAlive(WaitQueue* queue, bool alive) {
  if (alive) uv.ref(queue->poll);
  else uv.unref(queue->poll);
}

void DeleteRingQueue(WaitQueue* queue, void (*deleted)(void*), void* data) {
  CloseRing(queue);
  // The handle goes with the loop's next turn.
  queue->deleted = deleted;
  queue->deletedData = data;
  uv.pollStop(queue->poll);
  uv.close(queue->poll, PollClosed);
}
