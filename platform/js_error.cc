/*
 * Builds JavaScript errors through Node-API and throws them, reporting failure by a null value
 * rather than a C++ exception. NewCodedError makes the error object for the other functions here;
 * NewSystemError adds the system's details to one, and the result can serve as the cause given to
 * ThrowErrorWithCause. Both throwing functions fall back to napi_throw_error when the object can't
 * be built or thrown.
 */
#include "platform/js_error.h"

napi_value NewCodedError(napi_env env, ErrorKind kind, const std::string& message, const char* code) {
  napi_value text;
  napi_value name = nullptr;
  napi_value error;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return nullptr;
  // With a null code, name stays null, which Node-API takes as an error without a code property.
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

napi_value NewSystemError(napi_env env, const SystemError& error, const char* call) {
  // For example, code "EACCES", text "Permission denied" and call "mmap" give "EACCES: Permission
  // denied, mmap". Unlike in NewCodedError, the code can't be null here.
  std::string message = std::string(error.code) + ": " + error.text + ", " + call;
  napi_value made = NewCodedError(env, ErrorKind::kError, message, error.code);
  napi_value number;
  napi_value name;
  if (made == nullptr || napi_create_int32(env, error.number, &number) != napi_ok ||
      napi_set_named_property(env, made, "errno", number) != napi_ok ||
      napi_create_string_utf8(env, call, NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_set_named_property(env, made, "syscall", name) != napi_ok) {
    // A partly filled error is never returned; ThrowErrorWithCause treats this null as having no
    // cause.
    return nullptr;
  }
  return made;
}

void ThrowErrorWithCause(napi_env env, const std::string& message, napi_value cause) {
  napi_value error = NewCodedError(env, ErrorKind::kError, message, nullptr);
  if (error != nullptr && cause != nullptr) {
    // Not enumerable, as the Error constructor's own option makes it.
    napi_property_descriptor property = {"cause", nullptr, nullptr, nullptr, nullptr, cause,
                                         static_cast<napi_property_attributes>(napi_writable | napi_configurable),
                                         nullptr};
    // Failing to attach the cause discards the error object, so the fallback below still throws
    // the message, without its cause.
    if (napi_define_properties(env, error, 1, &property) != napi_ok) error = nullptr;
  }
  if (error == nullptr || napi_throw(env, error) != napi_ok) napi_throw_error(env, nullptr, message.c_str());
}
