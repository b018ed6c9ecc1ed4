// Errors as JavaScript sees them: a plain Error, or a TypeError or RangeError,
// that carries a `code` the way Node's own errors do. Defined in js_error.cc.
#ifndef VESNARA_JS_ERROR_H_
#define VESNARA_JS_ERROR_H_

#include <node_api.h>

#include <string>

enum class ErrorKind { kError, kTypeError, kRangeError };

// Makes an error of `kind` with `message` and, unless `code` is null, a
// `code` property. Returns null when the engine could make none.
napi_value NewCodedError(napi_env env, ErrorKind kind, const std::string& message, const char* code);

// Throws what NewCodedError makes, or a bare Error when that failed. Leaves
// an exception pending.
void ThrowCodedError(napi_env env, ErrorKind kind, const std::string& message, const char* code);

#endif  // VESNARA_JS_ERROR_H_
