// Errors as JavaScript sees them. vesnara/sync throws a plain Error, a
// TypeError or a RangeError that carries a `code` the way Node's own errors
// do; SharedMemory throws plain Errors with no code, and hangs a system
// failure on them as their `cause`. Defined in js_error.cc.
#ifndef VESNARA_JS_ERROR_H_
#define VESNARA_JS_ERROR_H_

#include <node_api.h>

#include <string>

#include "system_error_text.h"

enum class ErrorKind { kError, kTypeError, kRangeError };

// Makes an error of `kind` with `message` and, unless `code` is null, a
// `code` property. Returns null when the engine could make none.
napi_value NewCodedError(napi_env env, ErrorKind kind, const std::string& message, const char* code);

// Throws what NewCodedError makes, or a bare Error when that failed. Leaves
// an exception pending.
void ThrowCodedError(napi_env env, ErrorKind kind, const std::string& message, const char* code);

// Makes `error` an Error as Node makes its own system errors: `code`, `errno`
// and `syscall` (here `call`), and the message "<code>: <text>, <call>".
// Returns null when the engine could make none.
napi_value NewSystemError(napi_env env, const SystemError& error, const char* call);

// Throws a plain Error with `message` and no code; unless `cause` is null, it
// becomes the error's `cause`, as `new Error(message, { cause })` sets it.
// Leaves an exception pending.
void ThrowErrorWithCause(napi_env env, const std::string& message, napi_value cause);

#endif  // VESNARA_JS_ERROR_H_
