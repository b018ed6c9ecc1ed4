// Waits on threads of ours, for queues without io_uring: a thread per
// pending wait, so that each wait is its own waiter in the kernel, as a C
// program's FUTEX_WAIT is, and each wake that FUTEX_WAKE counts ends exactly
// one wait. Idle threads are kept for a while and reused.
//
// A cancel must end its own wait and wake nobody else:
// - "futex_waitv" (5.16 on): the thread sleeps on its private control word
//   and the shared word, the shared word last. futex_waitv reports the last
//   of its words that was woken, so a wake that FUTEX_WAKE counted on the
//   shared word is always the one reported, even when a cancel woke the
//   control word too: the wait then ends 'ok' and the cancel says it came
//   too late. A wake that comes once the thread has taken itself off the
//   shared word finds it gone and is not counted for it.
// - "futex": the thread sleeps in FUTEX_WAIT on the shared word, and a
//   cancel interrupts it with a signal of ours sent to that thread alone
//   (tgkill), whose handler does nothing and whose system calls are not
//   restarted. FUTEX_WAIT returns 0 only when a wake took the thread off the
//   word, which a signal never does, so a counted wake again wins.
//
// Waiter threads never allocate or free memory, so that they make no malloc
// arenas of their own: they hand the waits they ended to one reporting
// thread, which tells the queue and frees them.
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
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sync/wait_linux.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace {
struct WaiterThread;
}  // namespace

// One pending wait on a thread of ours.
struct Member {
  AsyncWaitId id;
  WaitQueue* queue;
  void* context;
  int32_t* address;
  int32_t value;
  int64_t deadline;
  WaiterThread* thread;
  Member* queuePrevious;
  Member* queueNext;
  // Next on the list of ended waits that the reporting thread takes.
  Member* nextEnded;
  WaitResult result;
  int error;
  // A cancel asked for it; the canceller owns it unless a wake came first.
  bool cancelled;
  // Its thread has let it go, with `result`.
  bool ended;
  // Dropped by a cancel of its whole queue: freed without a report.
  bool dropped;
  // A wait that a wake won from a cancel is freed by the later of the
  // reporter (`reported`) and its canceller (`released`).
  bool reported;
  bool released;
};

namespace {

const int64_t kIdleNs = 10LL * 1000000000;
// How long a cancel on the "futex" way waits for the signal to land before
// it sends another (one sent just before the thread entered the kernel).
const auto kResignal = std::chrono::microseconds(200);

struct WaiterThread {
  pthread_t handle;
  pid_t tid = 0;
  // Bumped, and woken, whenever the thread must look at its wait again.
  std::atomic<uint32_t> control{0};
  Member* wait = nullptr;
  size_t index = 0;
  WaiterThread* previousIdle = nullptr;
  WaiterThread* nextIdle = nullptr;
  bool idle = false;
  // Out of the lock, about to sleep or asleep in the kernel.
  bool sleeping = false;
  bool stopping = false;
  bool finished = false;
  WaiterThread* nextFinished = nullptr;
};

enum Way { kUnknown, kWaitv, kFutex };

// What the waiter threads share; made at the first use, under threadsLock.
struct Threads {
  Way way = kUnknown;
  std::vector<WaiterThread*> all;
  WaiterThread* idle = nullptr;
  WaiterThread* finished = nullptr;
  std::unordered_map<AsyncWaitId, Member*> members;
  AsyncWaitId lastId = 0;
  // Ended waits, oldest first, for the reporting thread.
  Member* ended = nullptr;
  Member** endedTail = &ended;
  bool reporting = false;
  bool reporterStopping = false;
  pthread_t reporter;
  std::atomic<uint32_t> reporterControl{0};
};

// A plain mutex needs no destructor, so threads still leaving at exit find it.
std::mutex threadsLock;
// The queue of blocking waits handed to threads of ours.
WaitQueue* handedQueue = nullptr;
// Told whenever a thread lets a cancelled wait go.
std::condition_variable* letGo = nullptr;
Threads* shared = nullptr;

// Called with threadsLock held.
Threads& Shared() {
  if (shared == nullptr) {
    shared = new Threads();
    letGo = new std::condition_variable();
  }
  return *shared;
}

// A real-time signal that only our cancels send, to one thread of ours.
int CancelSignal() { return SIGRTMIN + 6; }

void Interrupted(int) {}

Way ThreadWay() {
  Threads& threads = Shared();
  if (threads.way == kUnknown) {
    // With no waiters, futex_waitv refuses its arguments; a kernel without it
    // does not know the call.
    long status = syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, 0);
    threads.way = status < 0 && errno == ENOSYS ? kFutex : kWaitv;
    if (threads.way == kFutex) {
      struct sigaction action;
      memset(&action, 0, sizeof(action));
      action.sa_handler = Interrupted;
      sigfillset(&action.sa_mask);
      // No SA_RESTART: the interrupted FUTEX_WAIT must return EINTR.
      sigaction(CancelSignal(), &action, nullptr);
    }
  }
  return threads.way;
}

void WakeControl(std::atomic<uint32_t>* control) {
  control->fetch_add(1);
  Futex(reinterpret_cast<int32_t*>(control), FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
}

// Makes the thread look at its wait again; called with the lock held.
void Kick(WaiterThread* thread) {
  WakeControl(&thread->control);
  if (shared->way == kFutex && thread->sleeping && thread->tid != 0)
    syscall(SYS_tgkill, getpid(), thread->tid, CancelSignal());
}

void PushIdle(WaiterThread* thread) {
  Threads& threads = *shared;
  thread->idle = true;
  thread->previousIdle = nullptr;
  thread->nextIdle = threads.idle;
  if (threads.idle != nullptr) threads.idle->previousIdle = thread;
  threads.idle = thread;
}

void RemoveIdle(WaiterThread* thread) {
  Threads& threads = *shared;
  (thread->previousIdle != nullptr ? thread->previousIdle->nextIdle : threads.idle) =
      thread->nextIdle;
  if (thread->nextIdle != nullptr) thread->nextIdle->previousIdle = thread->previousIdle;
  thread->idle = false;
}

// Takes a wait off its queue and the index; called with the lock held, never
// on a waiter thread (the index frees memory).
void Unlink(Member* member) {
  WaitQueue* queue = member->queue;
  (member->queuePrevious != nullptr ? member->queuePrevious->queueNext : queue->members) =
      member->queueNext;
  if (member->queueNext != nullptr) member->queueNext->queuePrevious = member->queuePrevious;
  shared->members.erase(member->id);
}

// The thread is done with its wait; called with the lock held.
void LetGo(WaiterThread* self, Member* member, WaitResult result, int error) {
  Threads& threads = *shared;
  member->result = result;
  member->error = error;
  member->ended = true;
  self->wait = nullptr;
  PushIdle(self);
  if (result == WaitResult::kCancelled) {
    letGo->notify_all();
    return;
  }
  // A wake that beat a cancel is reported all the same: it was counted.
  member->nextEnded = nullptr;
  *threads.endedTail = member;
  threads.endedTail = &member->nextEnded;
  WakeControl(&threads.reporterControl);
  if (member->cancelled) letGo->notify_all();
}

// The thread's one sleep on its wait, with the lock let go. True when a wake
// on the shared word took the thread off it; else `*error` says why not.
bool Sleep(WaiterThread* self, Member* member, Way way, int* error) {
  struct timespec at = Timespec(member->deadline);
  const struct timespec* until = member->deadline == INT64_MAX ? nullptr : &at;
  long status;
  if (way == kWaitv) {
    struct futex_waitv words[2];
    memset(words, 0, sizeof(words));
    words[0].uaddr = reinterpret_cast<uintptr_t>(&self->control);
    words[0].val = self->control.load();
    words[0].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    // Last, so that its wake is the one reported when both came.
    words[1].uaddr = reinterpret_cast<uintptr_t>(member->address);
    words[1].val = static_cast<uint32_t>(member->value);
    words[1].flags = FUTEX_32;
    self->sleeping = true;
    threadsLock.unlock();
    status = syscall(SYS_futex_waitv, words, 2, 0, until, CLOCK_MONOTONIC);
    *error = errno;
    threadsLock.lock();
    self->sleeping = false;
    if (status == 1) return true;
    // Woken on the control word: the caller looks again.
    if (status == 0) *error = EINTR;
    // A changed control word, not the shared one.
    else if (*error == EAGAIN && words[0].val != self->control.load()) *error = EINTR;
    return false;
  }
  self->sleeping = true;
  threadsLock.unlock();
  status = Futex(member->address, FUTEX_WAIT_BITSET, member->value, until, kWakeBit);
  *error = errno;
  threadsLock.lock();
  self->sleeping = false;
  return status == 0;
}

void* RunWaiterThread(void* data) {
  WaiterThread* self = static_cast<WaiterThread*>(data);
  // So that a look at the process's threads tells ours apart.
  pthread_setname_np(pthread_self(), "vesnara-wait");
  std::unique_lock<std::mutex> hold(threadsLock);
  Way way = shared->way;
  if (way == kFutex) {
    sigset_t cancel;
    sigemptyset(&cancel);
    sigaddset(&cancel, CancelSignal());
    pthread_sigmask(SIG_UNBLOCK, &cancel, nullptr);
  }
  self->tid = static_cast<pid_t>(syscall(SYS_gettid));
  while (!self->stopping) {
    Member* member = self->wait;
    if (member == nullptr) {
      uint32_t seen = self->control.load();
      struct timespec idle = Timespec(kIdleNs);
      hold.unlock();
      long status = Futex(reinterpret_cast<int32_t*>(&self->control), FUTEX_WAIT_PRIVATE,
                          static_cast<int32_t>(seen), &idle, 0);
      int error = errno;
      hold.lock();
      // Idle for a while: let the thread go, the reporter joins it.
      if (status < 0 && error == ETIMEDOUT && self->wait == nullptr && !self->stopping) {
        RemoveIdle(self);
        self->finished = true;
        self->nextFinished = shared->finished;
        shared->finished = self;
        WakeControl(&shared->reporterControl);
        return nullptr;
      }
      continue;
    }
    // A cancel wins over everything but a wake the kernel counted.
    if (member->cancelled) {
      LetGo(self, member, WaitResult::kCancelled, 0);
      continue;
    }
    if (member->deadline != INT64_MAX && Now() >= member->deadline) {
      LetGo(self, member, WaitResult::kTimedOut, 0);
      continue;
    }
    int error = 0;
    if (Sleep(self, member, way, &error)) {
      LetGo(self, member, WaitResult::kOk, 0);
    } else if (member->cancelled || error == EINTR || error == ETIMEDOUT) {
      // Looked at again above.
    } else if (error == EAGAIN) {
      // A changed word counts as woken.
      LetGo(self, member, WaitResult::kOk, 0);
    } else {
      LetGo(self, member, WaitResult::kFailed, error);
    }
  }
  self->finished = true;
  return nullptr;
}

// Tells the queues of the waits that ended, frees them, and joins the
// threads that let themselves go.
void* RunReporter(void*) {
  pthread_setname_np(pthread_self(), "vesnara-done");
  std::unique_lock<std::mutex> hold(threadsLock);
  Threads& threads = *shared;
  for (;;) {
    if (threads.ended != nullptr) {
      Member* member = threads.ended;
      threads.ended = member->nextEnded;
      if (threads.ended == nullptr) threads.endedTail = &threads.ended;
      // Under the lock, so that a cancel either finds the wait or knows that
      // its end has come.
      if (!member->dropped) {
        Unlink(member);
        errno = member->error;
        member->queue->done(member->context, member->result, false);
      }
      member->reported = true;
      if (!member->cancelled || member->released) delete member;
      letGo->notify_all();
      continue;
    }
    if (threads.finished != nullptr) {
      WaiterThread* thread = threads.finished;
      threads.finished = thread->nextFinished;
      threads.all[thread->index] = threads.all.back();
      threads.all[thread->index]->index = thread->index;
      threads.all.pop_back();
      hold.unlock();
      pthread_join(thread->handle, nullptr);
      delete thread;
      hold.lock();
      continue;
    }
    if (threads.reporterStopping) break;
    uint32_t seen = threads.reporterControl.load();
    hold.unlock();
    Futex(reinterpret_cast<int32_t*>(&threads.reporterControl), FUTEX_WAIT_PRIVATE,
          static_cast<int32_t>(seen), nullptr, 0);
    hold.lock();
  }
  return nullptr;
}

// Our threads take no signals of the host's.
int StartQuietThread(pthread_t* handle, void* (*run)(void*), void* data) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return error;
  // A waiter needs little stack, and thousands of them must fit anywhere.
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  error = pthread_create(handle, &attributes, run, data);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return error;
}

// An idle thread, or a new one; null with errno set. With the lock held.
WaiterThread* TakeThread() {
  Threads& threads = Shared();
  if (!threads.reporting) {
    int error = StartQuietThread(&threads.reporter, RunReporter, nullptr);
    if (error != 0) {
      errno = error;
      return nullptr;
    }
    threads.reporting = true;
  }
  if (threads.idle != nullptr) {
    WaiterThread* thread = threads.idle;
    RemoveIdle(thread);
    return thread;
  }
  WaiterThread* thread = new WaiterThread();
  int error = StartQuietThread(&thread->handle, RunWaiterThread, thread);
  if (error != 0) {
    delete thread;
    errno = error;
    return nullptr;
  }
  thread->index = threads.all.size();
  threads.all.push_back(thread);
  return thread;
}

// Waits until each cancelled wait's thread has let it go, then frees those
// it let go unreported; with the lock held. True when all of them were.
bool Collect(const std::vector<Member*>& cancelled, std::unique_lock<std::mutex>& hold) {
  bool futex = shared->way == kFutex;
  for (Member* member : cancelled) {
    while (!member->ended) {
      if (!futex) {
        letGo->wait(hold);
        continue;
      }
      // The signal may have landed before the thread slept: send another.
      if (letGo->wait_for(hold, kResignal) == std::cv_status::timeout && !member->ended)
        Kick(member->thread);
    }
  }
  bool all = true;
  for (Member* member : cancelled) {
    if (member->result == WaitResult::kCancelled) {
      Unlink(member);
      delete member;
    } else {
      all = false;
      member->released = true;
      if (member->reported) delete member;
    }
  }
  // Another cancel of the same waits may wait for them to go.
  letGo->notify_all();
  return all;
}

}  // namespace

void ChooseThreadWay() {
  std::lock_guard<std::mutex> hold(threadsLock);
  ThreadWay();
}

bool StartOnThread(WaitQueue* queue, const WaitWord& word, int32_t value, int64_t timeoutNs,
                   void* context, AsyncWaitId* id) {
  std::unique_lock<std::mutex> hold(threadsLock);
  Threads& threads = Shared();
  ThreadWay();
  WaiterThread* thread = TakeThread();
  if (thread == nullptr) return false;
  Member* member = new Member{++threads.lastId, queue, context, word.address, value,
                              DeadlineAfter(timeoutNs), thread, nullptr, nullptr, nullptr,
                              WaitResult::kOk, 0, false, false, false, false, false};
  member->queueNext = queue->members;
  if (queue->members != nullptr) queue->members->queuePrevious = member;
  queue->members = member;
  threads.members[member->id] = member;
  thread->wait = member;
  *id = member->id;
  WakeControl(&thread->control);
  return true;
}

bool CancelOnThread(AsyncWaitId id) {
  std::unique_lock<std::mutex> hold(threadsLock);
  if (shared == nullptr) return false;
  auto found = shared->members.find(id);
  if (found == shared->members.end()) return false;
  Member* member = found->second;
  // Ended and on its way to the queue.
  if (member->ended) return false;
  // Another cancel has it: it is gone, or reported, once that one is done.
  if (member->cancelled) {
    while (shared->members.count(id) != 0) letGo->wait(hold);
    return false;
  }
  member->cancelled = true;
  Kick(member->thread);
  return Collect({member}, hold);
}

void CancelAllOnThreads(WaitQueue* queue) {
  std::unique_lock<std::mutex> hold(threadsLock);
  std::vector<Member*> cancelled;
  for (Member* member = queue->members; member != nullptr; member = member->queueNext) {
    if (member->ended || member->cancelled) continue;
    member->cancelled = true;
    Kick(member->thread);
    cancelled.push_back(member);
  }
  Collect(cancelled, hold);
  for (;;) {
    // What ended with a result waits for the reporter: it goes unreported.
    // What another cancel has goes when that cancel is done.
    bool others = false;
    for (Member* member = queue->members; member != nullptr;) {
      Member* next = member->queueNext;
      if (member->ended && member->result != WaitResult::kCancelled) {
        Unlink(member);
        member->dropped = true;
      } else {
        others = true;
      }
      member = next;
    }
    if (!others) break;
    letGo->wait(hold);
  }
}

void StopWaiterThreads() {
  std::vector<WaiterThread*> all;
  bool reporting;
  pthread_t reporter;
  {
    std::lock_guard<std::mutex> hold(threadsLock);
    if (shared == nullptr) return;
    all.swap(shared->all);
    for (WaiterThread* thread : all) {
      thread->stopping = true;
      Kick(thread);
    }
    reporting = shared->reporting;
    reporter = shared->reporter;
    shared->reporting = false;
    shared->reporterStopping = true;
    shared->finished = nullptr;
    WakeControl(&shared->reporterControl);
  }
  // Joined, not detached: the library may be unloaded once this returns.
  if (reporting) pthread_join(reporter, nullptr);
  for (WaiterThread* thread : all) {
    pthread_join(thread->handle, nullptr);
    delete thread;
  }
  std::lock_guard<std::mutex> hold(threadsLock);
  if (shared->members.empty()) {
    delete handedQueue;
    handedQueue = nullptr;
    delete shared;
    shared = nullptr;
    delete letGo;
    letGo = nullptr;
  } else {
    shared->reporterStopping = false;
    shared->idle = nullptr;
  }
}

namespace {

// A blocking wait handed to a thread of ours, which tells it of its end.
struct Handed {
  std::atomic<uint32_t> ended{0};
  // Set once the reporter no longer touches the record.
  std::atomic<bool> released{false};
  WaitResult result = WaitResult::kOk;
  int error = 0;
};

void HandedDone(void* context, WaitResult result, bool /*onLoop*/) {
  Handed* handed = static_cast<Handed*>(context);
  handed->result = result;
  handed->error = errno;
  handed->ended.store(1);
  Futex(reinterpret_cast<int32_t*>(&handed->ended), FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
  handed->released.store(true);
}

}  // namespace

WaitResult WaitOnThread(const WaitWord& word, int32_t value, int64_t timeoutNs,
                        int64_t sliceNs, bool (*keepOn)(void*), void* data, bool* started) {
  *started = false;
  if (__atomic_load_n(word.address, __ATOMIC_SEQ_CST) != value) return WaitResult::kNotEqual;
  {
    std::lock_guard<std::mutex> hold(threadsLock);
    if (handedQueue == nullptr) {
      handedQueue = new WaitQueue();
      handedQueue->done = HandedDone;
    }
  }
  Handed handed;
  AsyncWaitId id;
  if (!StartOnThread(handedQueue, word, value, timeoutNs, &handed, &id)) return WaitResult::kFailed;
  *started = true;
  struct timespec slice = Timespec(sliceNs);
  bool cancelled = false;
  while (handed.ended.load() == 0) {
    Futex(reinterpret_cast<int32_t*>(&handed.ended), FUTEX_WAIT_PRIVATE, 0,
          cancelled ? nullptr : &slice, 0);
    if (handed.ended.load() != 0 || cancelled || keepOn(data)) continue;
    if (CancelOnThread(id)) return WaitResult::kCancelled;
    // Its end is on its way.
    cancelled = true;
  }
  while (!handed.released.load()) sched_yield();
  if (cancelled) {
    // A wake that came as the caller stopped is handed on: nobody would see it.
    if (handed.result == WaitResult::kOk) WakeWord(word, 1);
    return WaitResult::kCancelled;
  }
  errno = handed.error;
  return handed.result;
}

const char* ThreadWayName() {
  std::lock_guard<std::mutex> hold(threadsLock);
  return ThreadWay() == kWaitv ? "futex_waitv" : "futex";
}
