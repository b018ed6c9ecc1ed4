// The io_uring way: each wait is a futex wait of an io_uring of the loop's
// own, whose completions the loop polls.
#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "sync/wait_linux.h"

#ifndef SYS_io_uring_setup
#define SYS_io_uring_setup 425
#define SYS_io_uring_enter 426
#define SYS_io_uring_register 427
#endif

namespace {

const int kOpFutexWait = 51;
const uint32_t kFutex2SizeU32 = 0x02;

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

}  // namespace

void CloseRing(WaitQueue* queue) {
  if (queue->entries != nullptr) munmap(queue->entries, queue->entriesBytes);
  if (queue->rings != nullptr) munmap(queue->rings, queue->ringsBytes);
  if (queue->fd >= 0) close(queue->fd);
  queue->entries = queue->rings = nullptr;
  queue->fd = -1;
}

namespace {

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

}  // namespace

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

namespace {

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
  if (!haveUv || !OpenRing(queue)) return false;
  if (!WatchRing(queue, eventLoop)) {
    CloseRing(queue);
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
