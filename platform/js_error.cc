#include "platform/js_error.h"

napi_value NewCodedError(napi_env env, ErrorKind kind, const std::string& message, const char* code) {
  napi_value text;
  napi_value name = nullptr;
  napi_value error;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return nullptr;
  if (code != nullptr && napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &name) != napi_ok)
    return nullptr;
  napi_status made;
  if (kind == ErrorKind::kTypeError) made = napi_create_type_error(env, name, text, &error);
  else if (kind == ErrorKind::kRangeError) made = napi_create_range_error(env, name, text, &error);
  else made = napi_create_error(env, name, text, &error);
  return made == napi_ok ? error : nullptr;
}

void ThrowCodedError(napi_env env, ErrorKind kind, const std::string& message, const char* code) {
  napi_value error = NewCodedError(env, kind, message, code);
  // The engine's own error, out of memory say, is then what the caller sees.
  if (error == nullptr || napi_throw(env, error) != napi_ok) napi_throw_error(env, code, message.c_str());
}
