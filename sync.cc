// vesnara/sync: wait, waitAsync and notify on an Int32Array over a section's
// buffer. Input is checked here, before any system call; the waiting itself is
// the platform's (wait.h). Pending waitAsync calls wait on the platform's
// threads, never libuv's pool, and settle their promises through one
// thread-safe function per environment.
#include "sync.h"

#include <napi.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "system_error_text.h"
#include "wait.h"

namespace {

// ---- the views this process maps -------------------------------------------

// A section's name, shared by its views and the waits on them without a
// copy. Counted by hand: UBSan checks the virtual calls of a standard shared
// pointer by reading memory through a pipe, which a process that has used up
// its descriptors cannot make.
class SharedName {
 public:
  SharedName() = default;
  // The text is copied into the block, so the caller's string may go away afterwards. The count
  // starts at 1 for this object.
  explicit SharedName(const char* text) : block(new Block{{1}, text}) {}
  SharedName(const SharedName& other) : block(other.block) {
    if (block != nullptr) block->count++;
  }
  SharedName& operator=(SharedName other) {
    // `other` is already a counted copy. After the swap it holds the old block and releases it on
    // return, which also makes self-assignment harmless.
    std::swap(block, other.block);
    return *this;
  }
  ~SharedName() {
    // The atomic decrement yields the new count, so just one of several threads dropping their
    // copies at once sees 0 and deletes the block.
    if (block != nullptr && --block->count == 0) delete block;
  }
  explicit operator bool() const { return block != nullptr; }
  // Needs a non-empty name: with no block this dereferences null, so test the bool conversion
  // first, as ReadTarget does.
  const std::string* operator->() const { return &block->text; }

 private:
  struct Block {
    // Atomic because copies are made and dropped on different threads: a job's copy may die on the
    // thread that ended its wait.
    std::atomic<long> count;
    std::string text;
  };
  Block* block = nullptr;
};

// One mapped address. `users` counts the RememberView calls not yet matched by ForgetView;
// `length` and `name` come from the first of them.
struct View {
  size_t length;
  size_t users;
  SharedName name;
};

// Guards the `views` pointer, the map and its entries.
std::mutex viewsLock;
// Keyed by start address. Null while nothing is mapped: RememberView makes the map and ForgetView
// deletes it with its last entry.
std::map<uintptr_t, View>* views = nullptr;

// ---- pending asynchronous waits --------------------------------------------

struct Job;

// One per environment that loaded vesnara/sync.
struct Hub {
  // Guards `alive`, `done` and `owners`, which threads that end waits touch as well as the
  // environment's own.
  std::mutex lock;
  // Cleared by TearDownHub. From then on Finish frees jobs itself instead of queueing them.
  bool alive = true;
  napi_threadsafe_function settle = nullptr;
  std::vector<Job*> done;
  // The environment, and each job not yet settled or dropped.
  int owners = 1;
  // Settled on this environment's thread only.
  uint32_t keptAlive = 0;
};

// One pending waitAsync. It sits in `running` until Finish takes it out, then in its hub's `done`
// until Settle or TearDownHub frees it. Finish frees it directly if the hub is no longer alive.
struct Job {
  Hub* hub;
  napi_deferred deferred;
  // A strong reference, so the array and the buffer under it cannot be collected while the wait is
  // pending.
  napi_ref array;
  bool keepsAlive;
  int32_t value;
  int64_t timeoutNs;
  // The job's own share of the name; `word.sectionName` points into it and so stays valid as long
  // as the job.
  SharedName sectionName;
  WaitWord word;
  WaitCanceller* canceller;
  WaitResult result;
  std::string errorText;
  // Cancellers hold a job until CancelWait has returned.
  int pins;
};

// Guards `running`, `hubs` and the `pins` of the jobs.
std::mutex jobsLock;
std::condition_variable jobsUnpinned;
std::vector<Job*> running;
int hubs = 0;

void DropHubOwner(Hub* hub) {
  bool last;
  {
    // The lock is a member of the hub, so the outcome is decided inside this block and the delete
    // comes after the guard has let go.
    std::lock_guard<std::mutex> hold(hub->lock);
    last = --hub->owners == 0;
  }
  if (last) delete hub;
}

// Hands a finished job to its environment's thread, or drops it when the
// environment has gone; the environment's teardown frees its references.
void Finish(Job* job) {
  {
    std::unique_lock<std::mutex> hold(jobsLock);
    // Waiting for the pins and leaving `running` happen under one hold of the lock, so no
    // CancelJobs can pick the job in between and use it after it is freed.
    jobsUnpinned.wait(hold, [job] { return job->pins == 0; });
    for (size_t i = 0; i < running.size(); i++) {
      if (running[i] == job) {
        // Order in `running` does not matter, so the last entry fills the gap: removing A from [A,
        // B, C] leaves [C, B].
        running[i] = running.back();
        running.pop_back();
        break;
      }
    }
  }
  Hub* hub = job->hub;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    if (hub->alive) {
      hub->done.push_back(job);
      // Settle takes the whole list at once, so only the push onto an empty list needs a call:
      // three jobs finishing before it runs cost one call. The hub's lock is held across the call
      // so that TearDownHub cannot clear `alive` between the check and the use of `settle`.
      if (hub->done.size() == 1)
        napi_call_threadsafe_function(hub->settle, nullptr, napi_tsfn_nonblocking);
    } else {
      dropped = true;
    }
  }
  // Done after the hub's lock is released, since DropHubOwner takes that lock again and may delete
  // the hub.
  if (dropped) {
    DeleteWaitCanceller(job->canceller);
    delete job;
    DropHubOwner(hub);
  }
}

// Cancels the running jobs that `match` picks and returns once none of them
// touches its word any more.
template <typename Match>
void CancelJobs(Match match) {
  std::vector<Job*> picked;
  {
    std::lock_guard<std::mutex> hold(jobsLock);
    for (Job* job : running) {
      if (match(job)) {
        // The pin, not the lock, keeps the job in existence during CancelWait below. If its wait
        // ends meanwhile, Finish blocks until the pin is dropped, and it could not even get that
        // far while jobsLock was held.
        job->pins++;
        picked.push_back(job);
      }
    }
  }
  for (Job* job : picked) CancelWait(job->canceller, job->word);
  {
    std::lock_guard<std::mutex> hold(jobsLock);
    for (Job* job : picked) job->pins--;
  }
  // All Finish calls share this condition variable and each checks its own job's pins, so waking
  // just one could wake the wrong one. The picked jobs may be freed by now and must not be
  // touched.
  jobsUnpinned.notify_all();
}

void JobDone(void* context, WaitResult result) {
  Job* job = static_cast<Job*>(context);
  job->result = result;
  // The text is stored before Finish, because another thread may own the job from then on.
  if (result == WaitResult::kFailed) job->errorText = GetLastErrorText();
  Finish(job);
}

// ---- settling on the environment's thread -------------------------------------

const char* ResultText(WaitResult result) {
  // Wait handles kFailed before calling this, and Settle handles both kFailed and kCancelled; here
  // they would come out as "timed-out".
  switch (result) {
    case WaitResult::kOk: return "ok";
    case WaitResult::kNotEqual: return "not-equal";
    default: return "timed-out";
  }
}

// Counts the pending waits that should hold the loop open and touches the function only at the
// edges. With two such waits the count goes 0, 1, 2, 1, 0: a ref at the first step, an unref at
// the last.
void KeepAlive(napi_env env, Hub* hub, bool more) {
  if (more) {
    if (hub->keptAlive++ == 0) napi_ref_threadsafe_function(env, hub->settle);
  } else if (--hub->keptAlive == 0) {
    napi_unref_threadsafe_function(env, hub->settle);
  }
}

void Settle(napi_env env, napi_value /*callback*/, void* context, void* /*data*/) {
  // Node-API passes a null environment when the function is being torn down. TearDownHub has run
  // by then and the hub may be freed, so `context` must not be used.
  if (env == nullptr) return;
  Hub* hub = static_cast<Hub*>(context);
  std::vector<Job*> done;
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    // Emptying the list under the lock makes the next Finish schedule a new call, and lets
    // promises settle without blocking the threads that end waits.
    done.swap(hub->done);
  }
  for (Job* job : done) {
    napi_handle_scope scope;
    // A scope per job frees its handles at once instead of piling them up over a long list.
    napi_open_handle_scope(env, &scope);
    if (job->result == WaitResult::kCancelled || job->result == WaitResult::kFailed) {
      std::string text = job->result == WaitResult::kCancelled
                             ? std::string("the buffer was let go of while waiting")
                             : "could not wait (ERROR: " + job->errorText + ")";
      napi_value message;
      napi_value error;
      napi_create_string_utf8(env, text.c_str(), text.size(), &message);
      napi_create_error(env, nullptr, message, &error);
      napi_reject_deferred(env, job->deferred, error);
    } else {
      napi_value text;
      napi_create_string_utf8(env, ResultText(job->result), NAPI_AUTO_LENGTH, &text);
      napi_resolve_deferred(env, job->deferred, text);
    }
    napi_delete_reference(env, job->array);
    if (job->keepsAlive) KeepAlive(env, hub, false);
    napi_close_handle_scope(env, scope);
    DeleteWaitCanceller(job->canceller);
    delete job;
    DropHubOwner(hub);
  }
}

void TearDownHub(void* data) {
  Hub* hub = static_cast<Hub*>(data);
  // Cancelling comes first. Jobs that finish before `alive` is cleared land in `done` and are
  // freed below; later ones are freed by Finish. Their promises are left unsettled.
  CancelJobs([hub](Job* job) { return job->hub == hub; });
  std::vector<Job*> done;
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    hub->alive = false;
    done.swap(hub->done);
  }
  for (Job* job : done) {
    DeleteWaitCanceller(job->canceller);
    delete job;
    DropHubOwner(hub);
  }
  bool last;
  {
    std::lock_guard<std::mutex> hold(jobsLock);
    last = --hubs == 0;
  }
  // Called without jobsLock, which a Finish still running on a waiting thread needs.
  if (last) StopAsyncWaits();
  // Gives up the environment's own share. Jobs still on their way through Finish hold theirs, so
  // the last of them deletes the hub.
  DropHubOwner(hub);
}

// ---- checking the arguments ----------------------------------------------------

struct Target {
  WaitWord word;
  SharedName sectionName;
  napi_value array;
};

// Returns false so that a check can throw and stop in one statement, which ends the && chain in
// ReadWait with a single exception pending.
bool Fail(Napi::Env env, bool range, const std::string& message) {
  if (range) Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
  else Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return false;
}

bool ReadTarget(const Napi::CallbackInfo& info, const char* what, Target* target) {
  Napi::Env env = info.Env();
  napi_value array = info[0];
  napi_typedarray_type type = napi_uint8_array;
  size_t length = 0;
  void* data = nullptr;
  napi_value buffer = nullptr;
  size_t byteOffset = 0;
  // Anything but a typed array fails here, without a separate check.
  bool isTyped = array != nullptr && napi_get_typedarray_info(env, array, &type, &length, &data,
                                                              &buffer, &byteOffset) == napi_ok;
  if (!isTyped || type != napi_int32_array)
    return Fail(env, false, std::string(what) + ": argument 0 must be an Int32Array");
  void* base = nullptr;
  size_t baseLength = 0;
  napi_get_arraybuffer_info(env, buffer, &base, &baseLength);
  {
    std::lock_guard<std::mutex> hold(viewsLock);
    auto entry = views != nullptr ? views->find(reinterpret_cast<uintptr_t>(base))
                                  : std::map<uintptr_t, View>::iterator();
    // The buffer must start exactly where a known view starts and be no longer than it.
    if (views != nullptr && entry != views->end() && entry->second.length >= baseLength)
      target->sectionName = entry->second.name;
  }
  // A detached buffer has no memory, so it is never found above.
  if (!target->sectionName) {
    bool detached = false;
    napi_is_detached_arraybuffer(env, buffer, &detached);
    if (detached)
      return Fail(env, false, std::string(what) + ": the Int32Array's buffer was let go of");
    return Fail(env, false,
                std::string(what) + ": the Int32Array is not over a SharedMemory buffer");
  }
  Napi::Value index = info[1];
  if (!index.IsNumber())
    return Fail(env, false, std::string(what) + ": argument 1 (index) must be a number");
  double at = index.As<Napi::Number>().DoubleValue();
  // Written as !(at >= 0) so that NaN fails along with negatives. Fractions fail the floor test,
  // and for a length of 4 the last valid index is 3.
  if (!(at >= 0) || at != std::floor(at) || at >= static_cast<double>(length)) {
    char size[32];
    std::snprintf(size, sizeof(size), "%lu", static_cast<unsigned long>(length));
    return Fail(env, true, std::string(what) + ": index " + index.ToString().Utf8Value() +
                               " is out of range for an Int32Array of " + size);
  }
  target->word.address = static_cast<int32_t*>(data) + static_cast<size_t>(at);
  // `data` already includes the array's byte offset, so this is the offset from the start of the
  // view: an array starting at byte 8 with index 3 gives 8 + 12 = 20.
  target->word.offset = static_cast<uint64_t>(reinterpret_cast<char*>(target->word.address) -
                                              static_cast<char*>(base));
  // Filled in by the callers, from a name that outlives their use of the word.
  target->word.sectionName = nullptr;
  target->array = array;
  return true;
}

bool ReadValue(const Napi::CallbackInfo& info, const char* what, int32_t* value) {
  // Int32Value keeps the low 32 bits, so 4294967295 is compared as -1, just as an Int32Array would
  // store it.
  if (!info[2].IsNumber())
    return Fail(info.Env(), false, std::string(what) + ": argument 2 (value) must be a number");
  *value = info[2].As<Napi::Number>().Int32Value();
  return true;
}

// Milliseconds to nanoseconds; negative for forever (Infinity or NaN).
bool ReadTimeout(const Napi::CallbackInfo& info, const char* what, int64_t* timeoutNs) {
  Napi::Value timeout = info[3];
  *timeoutNs = -1;
  if (timeout.IsUndefined()) return true;
  if (!timeout.IsNumber())
    return Fail(info.Env(), false,
                std::string(what) + ": argument 3 (timeout) must be a number of milliseconds");
  double ms = timeout.As<Napi::Number>().DoubleValue();
  // The bound keeps the product within int64_t: 9.2e12 ms is 9.2e18 ns, just under the maximum of
  // about 9.22e18. Below it, 1.5 ms becomes 1500000 ns, and zero or less becomes 0.
  if (std::isnan(ms) || ms >= 9.2e12) return true;
  *timeoutNs = ms <= 0 ? 0 : static_cast<int64_t>(ms * 1e6);
  return true;
}

// The four arguments that wait and waitAsync share, in order.
bool ReadWait(const Napi::CallbackInfo& info, const char* what, Target* target, int32_t* value,
              int64_t* timeoutNs) {
  return ReadTarget(info, what, target) && ReadValue(info, what, value) &&
         ReadTimeout(info, what, timeoutNs);
}

Napi::Value Wait(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Target target;
  int32_t value;
  int64_t timeoutNs;
  if (!ReadWait(info, "wait", &target, &value, &timeoutNs)) return env.Undefined();
  // `target` lives on this stack frame until the wait returns, so its share of the name is enough
  // here.
  target.word.sectionName = target.sectionName->c_str();
  WaitResult result = WaitOnWord(target.word, value, timeoutNs, false, nullptr);
  if (result == WaitResult::kFailed) {
    std::string text = GetLastErrorText();
    Napi::Error::New(env, "wait: could not wait (ERROR: " + text + ")")
        .ThrowAsJavaScriptException();
    return env.Undefined();
  }
  return Napi::String::New(env, ResultText(result));
}

Napi::Value Settled(Napi::Env env, const char* text) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Resolve(Napi::String::New(env, text));
  return deferred.Promise();
}

Napi::Value WaitAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Hub* hub = static_cast<Hub*>(info.Data());
  Target target;
  int32_t value;
  int64_t timeoutNs;
  if (!ReadWait(info, "waitAsync", &target, &value, &timeoutNs)) return env.Undefined();
  bool keepsAlive = true;
  Napi::Value options = info[4];
  if (!options.IsUndefined()) {
    // A value that is not an object is passed through and refused below. Get can run a getter that
    // throws, hence the check for a pending exception.
    Napi::Value ref = options.IsObject() ? options.As<Napi::Object>().Get("ref") : options;
    if (env.IsExceptionPending()) return env.Undefined();
    if (!options.IsObject() || !(ref.IsUndefined() || ref.IsBoolean())) {
      Fail(env, false, "waitAsync: argument 4 must be an object whose ref is a boolean");
      return env.Undefined();
    }
    if (ref.IsBoolean()) keepsAlive = ref.As<Napi::Boolean>().Value();
  }
  // A mismatch is answered before the timeout is looked at, so a zero timeout gives "not-equal" if
  // the word differs. The value goes to StartAsyncWait too, as the word can change after this
  // read.
  if (__atomic_load_n(target.word.address, __ATOMIC_SEQ_CST) != value)
    return Settled(env, "not-equal");
  if (timeoutNs == 0) return Settled(env, "timed-out");
  WaitCanceller* canceller = NewWaitCanceller();
  if (canceller == nullptr) {
    Napi::Error::New(env, "waitAsync: out of memory").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  napi_value promise;
  napi_deferred deferred;
  napi_ref array;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok ||
      napi_create_reference(env, target.array, 1, &array) != napi_ok) {
    DeleteWaitCanceller(canceller);
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Job* job = new Job{hub, deferred, array, keepsAlive, value, timeoutNs, target.sectionName,
                     target.word, canceller, WaitResult::kOk, std::string(), 0};
  // Must point into the job's copy, because `target` is gone once this function returns.
  job->word.sectionName = job->sectionName->c_str();
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    // The job's share of the hub and its entry in `running` must exist before the wait starts,
    // since JobDone may run on another thread before StartAsyncWait returns.
    hub->owners++;
  }
  {
    std::lock_guard<std::mutex> hold(jobsLock);
    running.push_back(job);
  }
  if (!StartAsyncWait(job->word, job->value, job->timeoutNs, job->canceller, JobDone, job)) {
    // Read first, before the cleanup calls below can disturb the last error.
    std::string text = GetLastErrorText();
    {
      std::lock_guard<std::mutex> hold(jobsLock);
      for (size_t i = 0; i < running.size(); i++) {
        if (running[i] == job) {
          running[i] = running.back();
          running.pop_back();
          break;
        }
      }
    }
    napi_delete_reference(env, array);
    DeleteWaitCanceller(canceller);
    delete job;
    DropHubOwner(hub);
    Napi::Error::New(env, "waitAsync: could not start a waiter (ERROR: " + text + ")")
        .ThrowAsJavaScriptException();
    return env.Undefined();
  }
  // Not too late even if the wait has already ended: Settle, which undoes this, runs on this same
  // thread after the call. The local `keepsAlive` is used because the job now belongs to the
  // waiter.
  if (keepsAlive) KeepAlive(env, hub, true);
  return Napi::Value(env, promise);
}

Napi::Value Notify(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Target target;
  if (!ReadTarget(info, "notify", &target)) return env.Undefined();
  uint32_t count = UINT32_MAX;
  Napi::Value given = info[2];
  if (!given.IsUndefined()) {
    if (!given.IsNumber()) {
      Fail(env, false, "notify: argument 2 (count) must be a number");
      return env.Undefined();
    }
    double wanted = given.As<Napi::Number>().DoubleValue();
    // Fractions are cut off, so 2.7 wakes up to 2 and 0.5 becomes 0. Counts of 4294967295 or more,
    // Infinity included, keep the default of UINT32_MAX; converting them directly would overflow.
    if (std::isnan(wanted) || wanted <= 0) count = 0;
    else if (wanted < 4294967295.0) count = static_cast<uint32_t>(wanted);
  }
  if (count == 0) return Napi::Number::New(env, 0);
  target.word.sectionName = target.sectionName->c_str();
  int64_t woken = WakeWord(target.word, count);
  if (woken < 0) {
    std::string text = GetLastErrorText();
    Napi::Error::New(env, "notify: could not wake (ERROR: " + text + ")")
        .ThrowAsJavaScriptException();
    return env.Undefined();
  }
  return Napi::Number::New(env, static_cast<double>(woken));
}

// Symbol.for returns the same symbol for the same text across the process's registry, so
// JavaScript can find the functions without being handed the key.
napi_value SyncKey(Napi::Env env) {
  Napi::Object symbol = env.Global().Get("Symbol").As<Napi::Object>();
  Napi::Function forKey = symbol.Get("for").As<Napi::Function>();
  return forKey.Call(symbol, {Napi::String::New(env, "vesnara.sync")});
}

}  // namespace

void RememberView(void* address, size_t length, const char* name) {
  std::lock_guard<std::mutex> hold(viewsLock);
  if (views == nullptr) views = new std::map<uintptr_t, View>();
  View& view = (*views)[reinterpret_cast<uintptr_t>(address)];
  // A new entry starts with zero users, so this is where it gets its length and name. Remembering
  // the same address again just raises the count.
  if (view.users++ == 0) {
    view.length = length;
    // No make_shared, nor to_string below: their static locals would be
    // unique symbols, and glibc never unloads a library that has one.
    view.name = SharedName(name);
  }
}

void ForgetView(void* address, size_t length) {
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  {
    std::lock_guard<std::mutex> hold(viewsLock);
    if (views == nullptr) return;
    auto entry = views->find(start);
    if (entry == views->end() || --entry->second.users > 0) return;
    // Erased before the waits are cancelled, so ReadTarget can no longer find the view for a new
    // one.
    views->erase(entry);
    // The library may be unloaded once no view is left.
    if (views->empty()) {
      delete views;
      views = nullptr;
    }
  }
  // Runs after viewsLock is released and covers the jobs of every environment. The range is
  // half-open: with start 4096 and length 8, words at 4096 and 4100 match and 4104 does not.
  CancelJobs([start, length](Job* job) {
    uintptr_t at = reinterpret_cast<uintptr_t>(job->word.address);
    return at >= start && at < start + length;
  });
}

void InitSync(Napi::Env env, Napi::Object exports) {
  Hub* hub = new Hub();
  // The hub is the context that Settle receives. No JavaScript function is needed because Settle
  // does the work, and the queue size of 0 means no limit.
  if (napi_create_threadsafe_function(env, nullptr, nullptr, Napi::String::New(env, "vesnara.sync"),
                                      0, 1, nullptr, nullptr, hub, Settle,
                                      &hub->settle) != napi_ok) {
    delete hub;
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return;
  }
  // Merely loading the module must not hold the loop open; KeepAlive refs the function while waits
  // need it.
  napi_unref_threadsafe_function(env, hub->settle);
  // Added after the thread-safe function's own, so this runs before it.
  napi_add_env_cleanup_hook(env, TearDownHub, hub);
  {
    std::lock_guard<std::mutex> hold(jobsLock);
    hubs++;
  }
  Napi::Object functions = Napi::Object::New(env);
  functions.Set("wait", Napi::Function::New(env, Wait, "wait"));
  // waitAsync alone gets the hub as its data, as it is the one that creates jobs.
  functions.Set("waitAsync", Napi::Function::New(env, WaitAsync, "waitAsync", hub));
  functions.Set("notify", Napi::Function::New(env, Notify, "notify"));
  exports.Set(SyncKey(env), functions);
}
