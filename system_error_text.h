// Descriptions of system errors, as the operating system words them, and the
// names Node gives them. The platform files platform/system_error_posix.cc and
// platform/system_error_win32.cc define the reading and the naming.
#ifndef VESNARA_SYSTEM_ERROR_TEXT_H_
#define VESNARA_SYSTEM_ERROR_TEXT_H_

#include <string>

// A system error as it was read: the system's description, trimmed, the
// POSIX name Node uses for its own system errors ("ENOENT", "EACCES"...), and
// the number Node gives that name on this system (negative, libuv's).
struct SystemError {
  std::string text;
  const char* code;
  int number;
};

// Reads the calling thread's last system error once; call it right after the
// failing call, before any cleanup. With no error set, the text is empty and
// the code "UNKNOWN", with Node's number for it. Never fails.
SystemError GetLastSystemError();

// Returns the description of the calling thread's last system error, trimmed,
// or an empty string when there is none. Call it right after the failing call.
std::string GetLastErrorText();

// The POSIX name for this platform's error number `number` (errno, or
// GetLastError on Windows), or "UNKNOWN" for one that has none. Never fails.
const char* SystemErrorCode(unsigned long number);

// Removes space, tab, line feed, carriage return, form feed and vertical tab
// from both ends of `text`, in place, and returns it.
std::string& TrimWhitespace(std::string& text);

#endif  // VESNARA_SYSTEM_ERROR_TEXT_H_
