// vesnara/sync: wait, waitAsync and notify on an Int32Array over a section's
// buffer. Input is checked here, before any system call; the waiting itself is
// the platform's (wait.h). Pending waitAsync calls wait in the platform's
// queue of their environment, never in libuv's pool, and settle their
// promises on the environment's thread: from its loop directly, or through
// one thread-safe function when they ended on a thread of ours.
#include "sync/sync.h"

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/js_error.h"
#include "system_error_text.h"
#include "sync/wait.h"

namespace {

// ---- the views this process maps -------------------------------------------

// A section's name, shared by its views and the waits on them without a
// copy. Counted by hand: UBSan checks the virtual calls of a standard shared
// pointer by reading memory through a pipe, which a process that has used up
// its descriptors cannot make.
class SharedName {
 public:
  SharedName() = default;
  explicit SharedName(const char* text) : block(new Block{{1}, text}) {}
  SharedName(const SharedName& other) : block(other.block) {
    if (block != nullptr) block->count++;
  }
  SharedName& operator=(SharedName other) {
    std::swap(block, other.block);
    return *this;
  }
  ~SharedName() {
    if (block != nullptr && --block->count == 0) delete block;
  }
  explicit operator bool() const { return block != nullptr; }
  const std::string* operator->() const { return &block->text; }

 private:
  struct Block {
    std::atomic<long> count;
    std::string text;
  };
  Block* block = nullptr;
};

struct Job;

struct View {
  size_t length;
  size_t users;
  SharedName name;
  // The asynchronous waits on it, of every environment.
  Job* jobs;
};

std::mutex viewsLock;
std::map<uintptr_t, View>* views = nullptr;

// ---- pending asynchronous waits --------------------------------------------

struct Job;

// One per environment that loaded vesnara/sync.
struct Hub {
  napi_env env;
  // Blocking waits of a worker wake now and then to see whether it is ending.
  bool worker = false;
  // Other runtimes have no libuv loop to poll, nor asynchronous cleanup.
  bool node = true;
  napi_threadsafe_function settle = nullptr;
  napi_async_cleanup_hook_handle cleanup = nullptr;
  // Made at the first waitAsync.
  WaitQueue* queue = nullptr;
  napi_async_context asyncContext = nullptr;
  napi_ref resource = nullptr;
  // Jobs that ended on a thread of ours, to settle on the environment's thread.
  std::mutex lock;
  std::vector<Job*> done;
  // Set by the teardown: a call of the thread-safe function that comes later
  // (some runtimes make one after the cleanup hooks) finds nothing to do.
  bool gone = false;
  // The teardown and the thread-safe function's finaliser, the last of which frees it.
  std::atomic<int> owners{2};
  // Touched on the environment's thread only.
  Job* jobs = nullptr;
  uint32_t keptAlive = 0;
  // A deferred can be freed only by settling it, which a terminated worker
  // cannot do: promises are made with the engine's own constructor and an
  // executor of ours instead, which leaves their functions in `captured`.
  napi_ref promise = nullptr;
  napi_ref executor = nullptr;
  napi_ref captured[2] = {};
};

// The functions that settle one promise, freed with its job.
struct Deferred {
  napi_ref resolve;
  napi_ref reject;
};

struct Job {
  Hub* hub;
  Deferred deferred;
  napi_ref array;
  bool keepsAlive;
  // Settled already (by a dispose); the platform's end only frees it.
  bool settled;
  AsyncWaitId id;
  WaitResult result;
  SystemError error;
  // The view it waits on (0 once that is gone), and its neighbours there.
  uintptr_t view;
  Job* viewPrevious;
  Job* viewNext;
  Job* hubPrevious;
  Job* hubNext;
};

std::mutex hubsLock;
std::vector<Hub*>* hubs = nullptr;

Hub* HubOf(napi_env env) {
  std::lock_guard<std::mutex> hold(hubsLock);
  if (hubs == nullptr) return nullptr;
  for (Hub* hub : *hubs) {
    if (hub->env == env) return hub;
  }
  return nullptr;
}

// Called with viewsLock held.
void LinkToView(Job* job, View& view) {
  job->viewPrevious = nullptr;
  job->viewNext = view.jobs;
  if (view.jobs != nullptr) view.jobs->viewPrevious = job;
  view.jobs = job;
}

// Called with viewsLock held.
void UnlinkFromView(Job* job) {
  if (job->view == 0) return;
  if (job->viewPrevious != nullptr) {
    job->viewPrevious->viewNext = job->viewNext;
  } else {
    auto entry = views->find(job->view);
    if (entry != views->end()) entry->second.jobs = job->viewNext;
  }
  if (job->viewNext != nullptr) job->viewNext->viewPrevious = job->viewPrevious;
  job->view = 0;
}

// Waits end through the queue's own handle on the loop or through the
// thread-safe function: both keep the loop alive while a ref'd wait is pending.
void KeepAlive(Hub* hub, bool more) {
  if (more) {
    if (hub->keptAlive++ > 0) return;
    napi_ref_threadsafe_function(hub->env, hub->settle);
    KeepLoopAlive(hub->queue, true);
  } else if (--hub->keptAlive == 0) {
    napi_unref_threadsafe_function(hub->env, hub->settle);
    KeepLoopAlive(hub->queue, false);
  }
}

// Drops the job's hold on the loop, once.
void LetLoopGo(Job* job) {
  if (!job->keepsAlive) return;
  job->keepsAlive = false;
  KeepAlive(job->hub, false);
}

// Frees a job that no thread of ours will end any more. On its environment's
// thread; `env` null when the environment is going and needs no cleaning.
void FreeJob(napi_env env, Job* job) {
  Hub* hub = job->hub;
  {
    std::lock_guard<std::mutex> hold(viewsLock);
    UnlinkFromView(job);
  }
  (job->hubPrevious != nullptr ? job->hubPrevious->hubNext : hub->jobs) = job->hubNext;
  if (job->hubNext != nullptr) job->hubNext->hubPrevious = job->hubPrevious;
  if (env != nullptr) {
    napi_delete_reference(env, job->array);
    napi_delete_reference(env, job->deferred.resolve);
    napi_delete_reference(env, job->deferred.reject);
    LetLoopGo(job);
  }
  delete job;
}

const char* ResultText(WaitResult result) {
  switch (result) {
    case WaitResult::kOk: return "ok";
    case WaitResult::kNotEqual: return "not-equal";
    default: return "timed-out";
  }
}

void Conclude(napi_env env, const Deferred& deferred, bool resolve, napi_value value) {
  napi_value settle;
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  if (napi_get_reference_value(env, resolve ? deferred.resolve : deferred.reject, &settle) == napi_ok)
    napi_call_function(env, undefined, settle, 1, &value, nullptr);
}

void Reject(napi_env env, const Deferred& deferred, const std::string& text, const char* code = nullptr) {
  napi_value error = NewCodedError(env, ErrorKind::kError, text, code);
  if (error == nullptr) napi_get_undefined(env, &error);
  Conclude(env, deferred, false, error);
}

const char kLetGo[] = "the buffer was let go of while waiting";

// Settles a job's promise with its end, then frees it.
void SettleJob(napi_env env, Job* job) {
  if (!job->settled) {
    if (job->result == WaitResult::kCancelled) {
      Reject(env, job->deferred, kLetGo);
    } else if (job->result == WaitResult::kFailed) {
      Reject(env, job->deferred, "waitAsync: could not wait (ERROR: " + job->error.text + ")",
             job->error.code);
    } else {
      napi_value text;
      napi_create_string_utf8(env, ResultText(job->result), NAPI_AUTO_LENGTH, &text);
      Conclude(env, job->deferred, true, text);
    }
  }
  FreeJob(env, job);
}

// The thread-safe function's call: the jobs that ended on threads of ours.
void Settle(napi_env env, napi_value /*callback*/, void* context, void* /*data*/) {
  if (env == nullptr) return;
  Hub* hub = static_cast<Hub*>(context);
  std::vector<Job*> done;
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    if (hub->gone) return;
    done.swap(hub->done);
  }
  for (Job* job : done) {
    napi_handle_scope scope;
    napi_open_handle_scope(env, &scope);
    SettleJob(env, job);
    napi_close_handle_scope(env, scope);
  }
}

// Hands a job that ended on a thread of ours to its environment's thread.
void Finish(Job* job) {
  Hub* hub = job->hub;
  std::lock_guard<std::mutex> hold(hub->lock);
  hub->done.push_back(job);
  if (hub->done.size() == 1) napi_call_threadsafe_function(hub->settle, nullptr, napi_tsfn_nonblocking);
}

void JobDone(void* context, WaitResult result, bool onLoop) {
  Job* job = static_cast<Job*>(context);
  job->result = result;
  if (result == WaitResult::kFailed) job->error = GetLastSystemError();
  if (!onLoop) {
    Finish(job);
    return;
  }
  // On the loop, outside any call from JavaScript: a callback scope runs the
  // promise's reactions when it closes.
  napi_env env = job->hub->env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value resource;
  napi_get_reference_value(env, job->hub->resource, &resource);
  napi_callback_scope callbackScope;
  bool opened = napi_open_callback_scope(env, resource, job->hub->asyncContext, &callbackScope) == napi_ok;
  SettleJob(env, job);
  if (opened) napi_close_callback_scope(env, callbackScope);
  napi_close_handle_scope(env, scope);
}

// Ends the job's wait for a dispose, once `cancelled` says what the cancel
// of its wait returned: its promise is rejected now.
void RejectJob(napi_env env, Job* job, bool cancelled) {
  job->settled = true;
  Reject(env, job->deferred, kLetGo);
  LetLoopGo(job);
  // Else its end comes still, and frees it.
  if (cancelled) FreeJob(env, job);
}

void DropHub(Hub* hub) {
  if (--hub->owners == 0) delete hub;
}

void SettleFinalized(napi_env /*env*/, void* /*data*/, void* hint) { DropHub(static_cast<Hub*>(hint)); }

void QueueDeleted(void* data) {
  Hub* hub = static_cast<Hub*>(data);
  bool last;
  {
    std::lock_guard<std::mutex> hold(hubsLock);
    for (size_t i = 0; i < hubs->size(); i++) {
      if ((*hubs)[i] == hub) {
        (*hubs)[i] = hubs->back();
        hubs->pop_back();
        break;
      }
    }
    last = hubs->empty();
    if (last) {
      delete hubs;
      hubs = nullptr;
    }
  }
  // No thread of ours may run once the last environment has let go.
  if (last) StopAsyncWaits();
  napi_async_cleanup_hook_handle cleanup = hub->cleanup;
  DropHub(hub);
  if (cleanup != nullptr) napi_remove_async_cleanup_hook(cleanup);
}

// The environment is going: its waits end without settling anything.
void TearDownHub(Hub* hub) {
  {
    // Under the views' lock, so that no other environment that lets go of a
    // view meanwhile finds a wait of ours, nor unmaps a word we still touch.
    std::lock_guard<std::mutex> hold(viewsLock);
    if (hub->queue != nullptr) CancelAllAsyncWaits(hub->queue);
    for (Job* job = hub->jobs; job != nullptr; job = job->hubNext) UnlinkFromView(job);
  }
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    hub->gone = true;
    hub->done.clear();
  }
  while (hub->jobs != nullptr) {
    // References are all that can still be freed, and must be.
    napi_delete_reference(hub->env, hub->jobs->array);
    napi_delete_reference(hub->env, hub->jobs->deferred.resolve);
    napi_delete_reference(hub->env, hub->jobs->deferred.reject);
    FreeJob(nullptr, hub->jobs);
  }
  if (hub->promise != nullptr) napi_delete_reference(hub->env, hub->promise);
  if (hub->executor != nullptr) napi_delete_reference(hub->env, hub->executor);
  if (hub->queue == nullptr) {
    QueueDeleted(hub);
    return;
  }
  napi_handle_scope scope;
  bool opened = napi_open_handle_scope(hub->env, &scope) == napi_ok;
  if (hub->asyncContext != nullptr) napi_async_destroy(hub->env, hub->asyncContext);
  if (hub->resource != nullptr) napi_delete_reference(hub->env, hub->resource);
  if (opened) napi_close_handle_scope(hub->env, scope);
  DeleteWaitQueue(hub->queue, QueueDeleted, hub);
}

void TearDownLater(napi_async_cleanup_hook_handle handle, void* data) {
  Hub* hub = static_cast<Hub*>(data);
  hub->cleanup = handle;
  TearDownHub(hub);
}

void TearDownNow(void* data) { TearDownHub(static_cast<Hub*>(data)); }

// Null with an exception pending.
WaitQueue* QueueOf(Napi::Env env, Hub* hub) {
  if (hub->queue != nullptr) return hub->queue;
  void* loop = nullptr;
  uv_loop_s* found = nullptr;
  if (hub->node && napi_get_uv_event_loop(env, &found) == napi_ok) loop = found;
  napi_value resource;
  napi_value name;
  // Only waits that end on the loop itself need a context to settle in.
  if (loop != nullptr && (napi_create_object(env, &resource) != napi_ok ||
      napi_create_reference(env, resource, 1, &hub->resource) != napi_ok ||
      napi_create_string_utf8(env, "vesnara.waitAsync", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_async_init(env, resource, name, &hub->asyncContext) != napi_ok)) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  hub->queue = NewWaitQueue(loop, JobDone);
  if (hub->queue == nullptr) {
    SystemError error = GetLastSystemError();
    ThrowCodedError(env, ErrorKind::kError,
                    "waitAsync: could not start a waiter (ERROR: " + error.text + ")", error.code);
  }
  return hub->queue;
}

// ---- checking the arguments ----------------------------------------------------

struct Target {
  WaitWord word;
  SharedName sectionName;
  uintptr_t view;
  napi_value array;
};

bool Fail(Napi::Env env, bool range, const std::string& message,
          const char* code = "ERR_INVALID_ARG_TYPE") {
  ThrowCodedError(env, range ? ErrorKind::kRangeError : ErrorKind::kTypeError, message,
                  range ? "ERR_OUT_OF_RANGE" : code);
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
    if (views != nullptr && entry != views->end() && entry->second.length >= baseLength) {
      target->sectionName = entry->second.name;
      target->view = entry->first;
    }
  }
  // A detached buffer has no memory, so it is never found above.
  if (!target->sectionName) {
    bool detached = false;
    napi_is_detached_arraybuffer(env, buffer, &detached);
    if (detached)
      return Fail(env, false, std::string(what) + ": the Int32Array's buffer was let go of",
                  "ERR_INVALID_ARG_VALUE");
    return Fail(env, false,
                std::string(what) + ": the Int32Array is not over a SharedMemory buffer",
                "ERR_INVALID_ARG_VALUE");
  }
  Napi::Value index = info[1];
  if (!index.IsNumber())
    return Fail(env, false, std::string(what) + ": argument 1 (index) must be a number");
  double at = index.As<Napi::Number>().DoubleValue();
  if (!(at >= 0) || at != std::floor(at) || at >= static_cast<double>(length)) {
    char size[32];
    std::snprintf(size, sizeof(size), "%lu", static_cast<unsigned long>(length));
    return Fail(env, true, std::string(what) + ": index " + index.ToString().Utf8Value() +
                               " is out of range for an Int32Array of " + size);
  }
  target->word.address = static_cast<int32_t*>(data) + static_cast<size_t>(at);
  target->word.offset = static_cast<uint64_t>(reinterpret_cast<char*>(target->word.address) -
                                              static_cast<char*>(base));
  target->word.sectionName = nullptr;
  target->array = array;
  return true;
}

bool ReadValue(const Napi::CallbackInfo& info, const char* what, int32_t* value) {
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

// Whether the environment is being stopped (a worker terminated, or the
// process exiting): it can no longer run JavaScript then.
bool Stopping(napi_env env) {
  napi_value global;
  bool has = false;
  if (napi_get_global(env, &global) != napi_ok) return true;
  return napi_has_named_property(env, global, "undefined", &has) != napi_ok;
}

// A blocking wait in a worker sleeps in slices, so that the worker can end.
const int64_t kSliceNs = 50 * 1000000LL;

bool KeepOn(void* env) { return !Stopping(static_cast<napi_env>(env)); }

Napi::Value Wait(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Hub* hub = static_cast<Hub*>(info.Data());
  Target target;
  int32_t value;
  int64_t timeoutNs;
  if (!ReadWait(info, "wait", &target, &value, &timeoutNs)) return env.Undefined();
  target.word.sectionName = target.sectionName->c_str();
  WaitResult result;
  if (!hub->worker) {
    result = WaitOnWord(target.word, value, timeoutNs, false);
  } else {
    result = WaitOnWordWhile(target.word, value, timeoutNs, kSliceNs, KeepOn, env);
    // Nothing can take the result of a worker that is ending.
    if (result == WaitResult::kCancelled) return env.Undefined();
  }
  if (result == WaitResult::kFailed) {
    SystemError error = GetLastSystemError();
    ThrowCodedError(env, ErrorKind::kError, "wait: could not wait (ERROR: " + error.text + ")",
                    error.code);
    return env.Undefined();
  }
  return Napi::String::New(env, ResultText(result));
}

Napi::Value Settled(Napi::Env env, const char* text) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  deferred.Resolve(Napi::String::New(env, text));
  return deferred.Promise();
}

// The executor of our promises: keeps their functions for NewPromise.
napi_value Capture(napi_env env, napi_callback_info info) {
  size_t count = 2;
  napi_value settle[2];
  void* data;
  Hub* hub = nullptr;
  if (napi_get_cb_info(env, info, &count, settle, nullptr, &data) == napi_ok && count == 2)
    hub = static_cast<Hub*>(data);
  if (hub != nullptr && napi_create_reference(env, settle[0], 1, &hub->captured[0]) == napi_ok &&
      napi_create_reference(env, settle[1], 1, &hub->captured[1]) != napi_ok) {
    napi_delete_reference(env, hub->captured[0]);
    hub->captured[0] = nullptr;
  }
  return nullptr;
}

// False with an exception pending.
bool NewPromise(napi_env env, Hub* hub, napi_value* promise, Deferred* deferred) {
  napi_value constructor;
  napi_value executor;
  if (hub->promise == nullptr) {
    // The constructor of a promise the engine made, not whatever the global
    // Promise has been replaced with.
    napi_deferred probe;
    napi_value made;
    napi_value undefined;
    if (napi_create_promise(env, &probe, &made) != napi_ok) return false;
    napi_get_undefined(env, &undefined);
    napi_status found = napi_get_named_property(env, made, "constructor", &constructor);
    napi_resolve_deferred(env, probe, undefined);
    if (found != napi_ok ||
        napi_create_function(env, "executor", NAPI_AUTO_LENGTH, Capture, hub, &executor) != napi_ok ||
        napi_create_reference(env, constructor, 1, &hub->promise) != napi_ok ||
        napi_create_reference(env, executor, 1, &hub->executor) != napi_ok)
      return false;
  }
  hub->captured[0] = hub->captured[1] = nullptr;
  if (napi_get_reference_value(env, hub->promise, &constructor) != napi_ok ||
      napi_get_reference_value(env, hub->executor, &executor) != napi_ok ||
      napi_new_instance(env, constructor, 1, &executor, promise) != napi_ok)
    return false;
  if (hub->captured[0] == nullptr || hub->captured[1] == nullptr) {
    if (hub->captured[0] != nullptr) napi_delete_reference(env, hub->captured[0]);
    napi_throw_error(env, nullptr, "waitAsync: could not make a promise");
    return false;
  }
  *deferred = Deferred{hub->captured[0], hub->captured[1]};
  return true;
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
    Napi::Value ref = options.IsObject() ? options.As<Napi::Object>().Get("ref") : options;
    if (env.IsExceptionPending()) return env.Undefined();
    if (!options.IsObject() || !(ref.IsUndefined() || ref.IsBoolean())) {
      Fail(env, false, "waitAsync: argument 4 must be an object whose ref is a boolean");
      return env.Undefined();
    }
    if (ref.IsBoolean()) keepsAlive = ref.As<Napi::Boolean>().Value();
  }
  if (__atomic_load_n(target.word.address, __ATOMIC_SEQ_CST) != value)
    return Settled(env, "not-equal");
  if (timeoutNs == 0) return Settled(env, "timed-out");
  WaitQueue* queue = QueueOf(env, hub);
  if (queue == nullptr) return env.Undefined();
  napi_value promise;
  Deferred deferred;
  napi_ref array;
  if (!NewPromise(env, hub, &promise, &deferred)) {
    if (!env.IsExceptionPending()) Napi::Error::New(env).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  if (napi_create_reference(env, target.array, 1, &array) != napi_ok) {
    napi_delete_reference(env, deferred.resolve);
    napi_delete_reference(env, deferred.reject);
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return env.Undefined();
  }
  Job* job = new Job{hub, deferred, array, false, false, 0, WaitResult::kOk, SystemError(),
                     target.view, nullptr, nullptr, nullptr, hub->jobs};
  if (hub->jobs != nullptr) hub->jobs->hubPrevious = job;
  hub->jobs = job;
  {
    std::lock_guard<std::mutex> hold(viewsLock);
    LinkToView(job, views->find(target.view)->second);
  }
  target.word.sectionName = target.sectionName->c_str();
  if (!StartAsyncWait(queue, target.word, value, timeoutNs, job, &job->id)) {
    // What the system refuses is the promise's to report, not the call's.
    SystemError error = GetLastSystemError();
    job->settled = true;
    Reject(env, deferred, "waitAsync: could not start a waiter (ERROR: " + error.text + ")",
           error.code);
    FreeJob(env, job);
    return Napi::Value(env, promise);
  }
  if (keepsAlive) {
    job->keepsAlive = true;
    KeepAlive(hub, true);
  }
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
    if (std::isnan(wanted) || wanted <= 0) count = 0;
    else if (wanted < 4294967295.0) count = static_cast<uint32_t>(wanted);
  }
  if (count == 0) return Napi::Number::New(env, 0);
  target.word.sectionName = target.sectionName->c_str();
  int64_t woken = WakeWord(target.word, count);
  if (woken < 0) {
    SystemError error = GetLastSystemError();
    ThrowCodedError(env, ErrorKind::kError, "notify: could not wake (ERROR: " + error.text + ")",
                    error.code);
    return env.Undefined();
  }
  return Napi::Number::New(env, static_cast<double>(woken));
}

// How this environment's asynchronous waits wait, for tests and benchmarks.
Napi::Value Method(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  WaitQueue* queue = QueueOf(env, static_cast<Hub*>(info.Data()));
  if (queue == nullptr) return env.Undefined();
  return Napi::String::New(env, WaitQueueMethod(queue));
}

// Told by vesnara/sync when it loads in a worker, whose blocking waits must
// let it end.
Napi::Value InWorker(const Napi::CallbackInfo& info) {
  static_cast<Hub*>(info.Data())->worker = true;
  return info.Env().Undefined();
}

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
  if (view.users++ == 0) {
    view.length = length;
    view.jobs = nullptr;
    // No make_shared, nor to_string below: their static locals would be
    // unique symbols, and glibc never unloads a library that has one.
    view.name = SharedName(name);
  }
}

void ForgetView(void* address, size_t /*length*/) {
  uintptr_t start = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> hold(viewsLock);
  if (views == nullptr) return;
  auto entry = views->find(start);
  if (entry == views->end() || --entry->second.users > 0) return;
  // Waits still on the view (of environments that are going) end before it
  // is unmapped; one that a thread of ours will no longer end is rejected.
  for (Job* job = entry->second.jobs; job != nullptr; job = job->viewNext) {
    job->view = 0;
    if (!job->settled && CancelAsyncWait(job->hub->queue, job->id)) {
      job->result = WaitResult::kCancelled;
      Finish(job);
    }
  }
  views->erase(entry);
  // The library may be unloaded once no view is left.
  if (views->empty()) {
    delete views;
    views = nullptr;
  }
}

void RejectWaitsOn(napi_env env, napi_value buffer, void* address) {
  Hub* hub = HubOf(env);
  if (hub == nullptr) return;
  std::vector<Job*> candidates;
  {
    std::lock_guard<std::mutex> hold(viewsLock);
    auto entry = views != nullptr ? views->find(reinterpret_cast<uintptr_t>(address))
                                  : std::map<uintptr_t, View>::iterator();
    if (views == nullptr || entry == views->end()) return;
    for (Job* job = entry->second.jobs; job != nullptr; job = job->viewNext) {
      if (job->hub == hub && !job->settled) candidates.push_back(job);
    }
  }
  // Objects that share the mapping have buffers of their own: only waits on
  // this one end.
  std::vector<Job*> ending;
  for (Job* job : candidates) {
    napi_value array;
    napi_value over = nullptr;
    bool same = false;
    if (napi_get_reference_value(env, job->array, &array) == napi_ok &&
        napi_get_typedarray_info(env, array, nullptr, nullptr, nullptr, &over, nullptr) == napi_ok &&
        napi_strict_equals(env, over, buffer, &same) == napi_ok && same)
      ending.push_back(job);
  }
  // A wait whose end came before the dispose settles with that end, as a
  // wake it got was counted.
  std::vector<Job*> ended;
  {
    std::lock_guard<std::mutex> hold(hub->lock);
    ended = hub->done;
  }
  auto before = [&ended](Job* job) { return std::find(ended.begin(), ended.end(), job) != ended.end(); };
  ending.erase(std::remove_if(ending.begin(), ending.end(), before), ending.end());
  // Cancelled together, so that a wake one of them got goes to a wait that
  // stays, never to another of them.
  std::vector<AsyncWaitId> ids;
  for (Job* job : ending) ids.push_back(job->id);
  std::unique_ptr<bool[]> cancelled(new bool[ids.size() + 1]);
  if (!ending.empty()) CancelAsyncWaits(hub->queue, ids.data(), ids.size(), cancelled.get());
  for (size_t i = 0; i < ending.size(); i++) RejectJob(env, ending[i], cancelled[i]);
}

void InitSync(Napi::Env env, Napi::Object exports) {
  Hub* hub = new Hub();
  hub->env = env;
  if (napi_create_threadsafe_function(env, nullptr, nullptr, Napi::String::New(env, "vesnara.sync"),
                                      0, 1, hub, SettleFinalized, hub, Settle,
                                      &hub->settle) != napi_ok) {
    delete hub;
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return;
  }
  napi_unref_threadsafe_function(env, hub->settle);
  {
    std::lock_guard<std::mutex> hold(hubsLock);
    if (hubs == nullptr) hubs = new std::vector<Hub*>();
    hubs->push_back(hub);
  }
  // Added after the thread-safe function's own, so this runs before it; it
  // may finish on a later turn of the loop, once the loop's handle is closed.
  Napi::Object global = env.Global();
  hub->node = !global.Has("Bun") && !global.Has("Deno");
  if (!hub->node || napi_add_async_cleanup_hook(env, TearDownLater, hub, nullptr) != napi_ok)
    napi_add_env_cleanup_hook(env, TearDownNow, hub);
  Napi::Object functions = Napi::Object::New(env);
  functions.Set("wait", Napi::Function::New(env, Wait, "wait", hub));
  functions.Set("waitAsync", Napi::Function::New(env, WaitAsync, "waitAsync", hub));
  functions.Set("notify", Napi::Function::New(env, Notify, "notify"));
  functions.Set("method", Napi::Function::New(env, Method, "method", hub));
  functions.Set("inWorker", Napi::Function::New(env, InWorker, "inWorker", hub));
  exports.Set(SyncKey(env), functions);
}
