#include "section/sections_binding.h"

#include <string>
#include <vector>

#include "platform/js_error.h"
#include "section/section.h"
#include "system_error_text.h"

namespace {

// Set by create() for the one construction it starts, on its own thread.
thread_local bool exclusiveCreate = false;

bool Fail(Napi::Env env, ErrorKind kind, const std::string& message, const char* code) {
  ThrowCodedError(env, kind, message, code);
  return false;
}

// A name as every platform takes it: a string, not empty, with no NUL, which
// the system would take as its end.
bool ReadName(Napi::Env env, Napi::Value value, const char* what, std::string* name) {
  if (!value.IsString())
    return Fail(env, ErrorKind::kTypeError, std::string(what) + ": argument 0 (name) must be a string",
                "ERR_INVALID_ARG_TYPE");
  *name = value.As<Napi::String>().Utf8Value();
  if (name->empty() || name->find('\0') != std::string::npos)
    return Fail(env, ErrorKind::kTypeError,
                std::string(what) + ": argument 0 (name) must be a non-empty string without NUL characters",
                "ERR_INVALID_ARG_VALUE");
  return true;
}

// The constructor cuts a length to 32 bits; a new call has no reason to.
bool CheckLength(Napi::Env env, Napi::Value value) {
  if (!value.IsNumber())
    return Fail(env, ErrorKind::kTypeError, "create: argument 1 (length) must be a number", "ERR_INVALID_ARG_TYPE");
  double bytes = value.As<Napi::Number>().DoubleValue();
  if (!(bytes >= 1 && bytes <= 4294967295.0) || bytes != static_cast<double>(static_cast<uint64_t>(bytes)))
    return Fail(env, ErrorKind::kRangeError, "create: argument 1 (length) must be an integer from 1 to 4294967295",
                "ERR_OUT_OF_RANGE");
  return true;
}

Napi::Object Entry(Napi::Env env, const std::string& name, uint64_t size) {
  Napi::Object entry = Napi::Object::New(env);
  entry.Set("name", Napi::String::New(env, name));
  entry.Set("size", Napi::Number::New(env, static_cast<double>(size)));
  return entry;
}

Napi::Value Stat(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!ReadName(env, info[0], "stat", &name)) return env.Undefined();
  uint64_t size = 0;
  int found = StatSection(name.c_str(), &size);
  if (found < 0) {
    SystemError error = GetLastSystemError();
    ThrowCodedError(env, ErrorKind::kError,
                    "stat: could not look at \"" + name + "\" (ERROR: " + error.text + ")", error.code);
    return env.Undefined();
  }
  // The name as given: it is the one that opens the section.
  return found == 0 ? env.Undefined() : Napi::Value(Entry(env, name, size));
}

Napi::Value List(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::vector<SectionInfo> sections;
  if (!ListSections(&sections)) {
    SystemError error = GetLastSystemError();
    ThrowCodedError(env, ErrorKind::kError, "list: could not read the sections (ERROR: " + error.text + ")",
                    error.code);
    return env.Undefined();
  }
  Napi::Array result = Napi::Array::New(env, sections.size());
  for (size_t i = 0; i < sections.size(); i++)
    result.Set(static_cast<uint32_t>(i), Entry(env, sections[i].name, sections[i].size));
  return result;
}

// create(SharedMemory, name, length): the class comes from the JS side, so
// the object made is the one `new` makes, with a new section under it.
Napi::Value Create(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!info[0].IsFunction()) {
    Fail(env, ErrorKind::kTypeError, "create: no SharedMemory class", "ERR_INVALID_ARG_TYPE");
    return env.Undefined();
  }
  if (!ReadName(env, info[1], "create", &name) || !CheckLength(env, info[2])) return env.Undefined();
  exclusiveCreate = true;
  Napi::Object made = info[0].As<Napi::Function>().New({info[1], info[2], Napi::Boolean::New(env, true)});
  // Taken by the constructor, unless it never ran.
  exclusiveCreate = false;
  return made.IsEmpty() ? env.Undefined() : Napi::Value(made);
}

napi_value SectionsKey(Napi::Env env) {
  Napi::Object symbol = env.Global().Get("Symbol").As<Napi::Object>();
  Napi::Function forKey = symbol.Get("for").As<Napi::Function>();
  return forKey.Call(symbol, {Napi::String::New(env, "vesnara.sections")});
}

}  // namespace

bool TakeExclusiveCreate() {
  bool taken = exclusiveCreate;
  exclusiveCreate = false;
  return taken;
}

void InitSections(Napi::Env env, Napi::Object exports) {
  Napi::Object functions = Napi::Object::New(env);
  functions.Set("stat", Napi::Function::New(env, Stat, "stat"));
  functions.Set("list", Napi::Function::New(env, List, "list"));
  functions.Set("create", Napi::Function::New(env, Create, "create"));
  exports.Set(SectionsKey(env), functions);
}
