// The vesnara module: registration, Init and the SharedMemory class.
#include <napi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/js_error.h"
#include "section/section.h"
#include "section/sections_binding.h"
#include "sync/sync.h"
#include "system_error_text.h"

#if defined(_WIN32)
#define VESNARA_EXPORT __declspec(dllexport)
#else
#define VESNARA_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Formats a message printf-style into a buffer of exactly the right size and
// throws it as a plain Error with no code; a system failure, unless `cause`
// is null, goes with it as its `cause`.
void ThrowFormattedError(napi_env env, napi_value cause, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) length = 0;
  char* message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (message == nullptr) {
    va_end(args);
    return;
  }
  std::vsnprintf(message, static_cast<size_t>(length) + 1, format, args);
  va_end(args);
  ThrowErrorWithCause(env, std::string(message, static_cast<size_t>(length)), cause);
  std::free(message);
}

// What the buffer's finaliser needs to give the view and the section back.
// The object and the finaliser each hold it; whichever lets go first, the
// view is released once.
struct MappingRelease {
  void* viewAddress;
  SectionHandle mappingHandle;
  std::string mapName;
  size_t mappedSize;
  bool released;
  int holders;

  void Release(napi_env env) {
    if (released) return;
    released = true;
    // Waits still pending on this view end before it is unmapped.
    if (viewAddress != nullptr) ForgetView(viewAddress, mappedSize);
    if (viewAddress != nullptr && !UnmapView(mappingHandle, viewAddress, mappedSize)) {
      SystemError error = GetLastSystemError();
      CloseSection(mappingHandle, mapName.c_str());
      ThrowFormattedError(env, NewSystemError(env, error, SectionCallName(SectionStep::kUnmap)),
                          "[SharedMemory] could not unmap \"%s\" (ERROR: %s)",
                          mapName.c_str(), error.text.c_str());
      return;
    }
    if (mappingHandle != nullptr && !CloseSection(mappingHandle, mapName.c_str())) {
      SystemError error = GetLastSystemError();
      ThrowFormattedError(env, NewSystemError(env, error, SectionCallName(SectionStep::kClose)),
                          "[SharedMemory] could not close \"%s\" (ERROR: %s)",
                          mapName.c_str(), error.text.c_str());
    }
  }

  void Drop() {
    if (--holders == 0) delete this;
  }
};

void FinalizeMapping(napi_env env, void* /*data*/, void* hint) {
  MappingRelease* record = static_cast<MappingRelease*>(hint);
  record->Release(env);
  record->Drop();
}

class SharedMemory : public Napi::ObjectWrap<SharedMemory> {
 public:
  static Napi::Function DefineClass(Napi::Env env) {
    // The wrapper calls Close only when `this` unwraps to an instance.
    std::vector<PropertyDescriptor> methods = {
        InstanceMethod("close", &SharedMemory::Close, napi_default)};
    // Runtimes without Symbol.dispose get no dispose method at all.
    Napi::Value dispose = env.Global().Get("Symbol").As<Napi::Object>().Get("dispose");
    if (dispose.IsSymbol()) {
      methods.push_back(
          InstanceMethod(dispose.As<Napi::Symbol>(), &SharedMemory::Dispose, napi_default));
    }
    return ObjectWrap<SharedMemory>::DefineClass(env, "SharedMemory", methods);
  }

  explicit SharedMemory(const Napi::CallbackInfo& info);
  ~SharedMemory() override;

 private:
  void Close(const Napi::CallbackInfo& info);
  void Dispose(const Napi::CallbackInfo& info);

  SectionHandle mappingHandle = nullptr;
  void* viewAddress = nullptr;
  uint32_t viewLength = 0;
  MappingRelease* record = nullptr;
  // Weak: the buffer goes with its last reference, not with this object.
  Napi::Reference<Napi::ArrayBuffer> bufferRef;
};

SharedMemory::~SharedMemory() {
  if (record != nullptr) record->Drop();
}

void DeleteUnwrapped(void* instance) {
  delete static_cast<SharedMemory*>(instance);
}

SharedMemory::SharedMemory(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<SharedMemory>(info) {
  // Taken first, so that it never outlives this construction.
  bool exclusive = TakeExclusiveCreate();
  Napi::Env env = info.Env();
  // A worker being terminated can no longer wrap the object, nor throw. The
  // wrapper then keeps this instance as if built, and nothing but the
  // environment's teardown would ever delete it.
  if (IsEmpty() && !env.IsExceptionPending()) {
    napi_add_env_cleanup_hook(env, DeleteUnwrapped, this);
    return;
  }
  Napi::HandleScope scope(env);
  if (info.Length() < 3) {
    ThrowFormattedError(env, nullptr, "needs mapName, mapSize, create");
    return;
  }
  if (!info[0].IsString()) {
    ThrowFormattedError(env, nullptr, "argument 0 needs to be a valid mapName");
    return;
  }
  if (!info[1].IsNumber()) {
    ThrowFormattedError(env, nullptr, "argument 1 needs to be a valid mapLength");
    return;
  }
  if (!info[2].IsBoolean()) {
    ThrowFormattedError(env, nullptr, "argument 2 needs to be a valid create flag");
    return;
  }
  std::string mapName = info[0].As<Napi::String>().Utf8Value();
  int64_t mapLength = info[1].As<Napi::Number>().Int64Value();
  bool create = info[2].As<Napi::Boolean>().Value();
  uint32_t length32 = static_cast<uint32_t>(static_cast<uint64_t>(mapLength));

  SectionHandle handle = exclusive ? CreateSectionExclusive(mapName.c_str(), length32)
                                   : OpenSection(mapName.c_str(), length32, create);
  if (handle == nullptr) {
    SystemError error = GetLastSystemError();
    SectionStep step = create ? SectionStep::kCreate : SectionStep::kOpen;
    ThrowFormattedError(env, NewSystemError(env, error, SectionCallName(step)),
                        "[SharedMemory] could not open \"%s\" (ERROR: %s)",
                        mapName.c_str(), error.text.c_str());
    return;
  }
  size_t mappedSize = 0;
  void* view = MapView(handle, length32, &mappedSize);
  if (view == nullptr) {
    SystemError error = GetLastSystemError();
    CloseSection(handle, mapName.c_str());
    ThrowFormattedError(env, NewSystemError(env, error, SectionCallName(SectionStep::kMap)),
                        "[SharedMemory] could not map: \"%s\" (ERROR: %s)",
                        mapName.c_str(), error.text.c_str());
    return;
  }
  mappingHandle = handle;

  MappingRelease* made = new MappingRelease{view, handle, mapName, mappedSize, false, 1};
  RememberView(view, mappedSize, mapName.c_str());
  napi_value buffer = nullptr;
  if (napi_create_external_arraybuffer(env, view, length32, FinalizeMapping, made,
                                       &buffer) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    // Nothing else will ever release this mapping.
    made->Release(env);
    delete made;
    buffer = nullptr;
  } else {
    made->holders++;
    record = made;
    bufferRef = Napi::Weak(Napi::ArrayBuffer(env, buffer));
  }
  Napi::Object self = info.This().As<Napi::Object>();
  self.Set("buffer", Napi::Value(env, buffer));
  self.Set("name", info[0]);
  self.Set("length", info[1]);
  viewAddress = view;
  viewLength = length32;
}

// Forgets the mapping and strips the object; the view stays mapped until its
// buffer is finalised.
void SharedMemory::Close(const Napi::CallbackInfo& info) {
  Napi::HandleScope scope(info.Env());
  viewAddress = nullptr;
  mappingHandle = nullptr;
  // Frozen or sealed objects keep their properties; that is no error.
  Value().Delete("buffer");
  Value().Delete("name");
  Value().Delete("length");
  WriteStandardOutputLine("Shared Memory closed ");
}

// Lets go of the mapping now: the buffer is detached first, so nothing in
// JavaScript can reach the memory once it is unmapped.
void SharedMemory::Dispose(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::HandleScope scope(env);
  if (record == nullptr || record->released) return;
  Napi::Value buffer = bufferRef.IsEmpty() ? Napi::Value() : bufferRef.Value();
  bool reachable = !buffer.IsEmpty() && !buffer.IsUndefined();
  bool detached = false;
  if (reachable) {
    RejectWaitsOn(env, buffer, record->viewAddress);
    napi_is_detached_arraybuffer(env, buffer, &detached);
  }
  // An undetachable buffer must keep its memory.
  if (reachable && !detached && napi_detach_arraybuffer(env, buffer) != napi_ok) {
    ThrowFormattedError(env, nullptr, "[SharedMemory] could not let go of \"%s\"", record->mapName.c_str());
    return;
  }
  bufferRef.Reset();
  viewAddress = nullptr;
  mappingHandle = nullptr;
  // A buffer moved away by transfer(), or one we no longer see, may still
  // reach the memory: its finaliser lets go of it instead.
  if (reachable && !detached) record->Release(env);
}

// Each environment keeps its own reference to its constructor, so no
// environment ever touches another's; the entry goes with its environment.
struct ConstructorSlot {
  napi_env env;
  Napi::FunctionReference constructorRef;
  ConstructorSlot* next;
};

std::mutex constructorLock;
ConstructorSlot* constructorSlots = nullptr;

void ForgetConstructor(void* data) {
  ConstructorSlot* slot = static_cast<ConstructorSlot*>(data);
  {
    std::lock_guard<std::mutex> hold(constructorLock);
    for (ConstructorSlot** link = &constructorSlots; *link != nullptr; link = &(*link)->next) {
      if (*link == slot) {
        *link = slot->next;
        break;
      }
    }
  }
  slot->constructorRef.Reset();
  delete slot;
}

void KeepConstructor(napi_env env, Napi::Function constructor) {
  ConstructorSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> hold(constructorLock);
    for (ConstructorSlot* each = constructorSlots; each != nullptr; each = each->next) {
      if (each->env == env) slot = each;
    }
  }
  if (slot == nullptr) {
    slot = new ConstructorSlot{env, Napi::FunctionReference(), nullptr};
    if (napi_add_env_cleanup_hook(env, ForgetConstructor, slot) != napi_ok) {
      Napi::Error::New(env).ThrowAsJavaScriptException();
      delete slot;
      return;
    }
    std::lock_guard<std::mutex> hold(constructorLock);
    slot->next = constructorSlots;
    constructorSlots = slot;
  }
  // Only this environment's thread ever reaches its own slot's reference.
  slot->constructorRef.Reset();
  if (!constructor.IsEmpty()) slot->constructorRef = Napi::Persistent(constructor);
  slot->constructorRef.SuppressDestruct();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Napi::HandleScope scope(env);
  Napi::Function constructor = SharedMemory::DefineClass(env);
  KeepConstructor(env, constructor);
  exports.Set("SharedMemory", constructor);
  // index.js hands on SharedMemory alone; vesnara/sync takes these.
  InitSync(env, exports);
  // And vesnara/sections these.
  InitSections(env, exports);
  return exports;
}

napi_value RegisterModule(napi_env env, napi_value exports) {
  return Init(Napi::Env(env), Napi::Object(env, exports));
}

napi_module vesnaraModule = {
    1, 0, __FILE__, RegisterModule, "vesnara", nullptr, {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

static void _register_vesnara(void) { napi_module_register(&vesnaraModule); }

// The exported pointer is the load-time initializer's own table entry, so the
// host finds the module through this registration alone.
#if defined(_MSC_VER)
#pragma section(".CRT$XCU", read)
__declspec(dllexport, allocate(".CRT$XCU")) void(__cdecl* _register_vesnara_)(void) =
    _register_vesnara;
#elif defined(_WIN32)
VESNARA_EXPORT void (*_register_vesnara_)(void)
    __attribute__((section(".ctors"), used)) = _register_vesnara;
#else
VESNARA_EXPORT void (*_register_vesnara_)(void)
    __attribute__((section(".init_array"), used)) = _register_vesnara;
#endif

}  // extern "C"
