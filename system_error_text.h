// Descriptions of system errors, as the operating system words them.
#ifndef VESNARA_SYSTEM_ERROR_TEXT_H_
#define VESNARA_SYSTEM_ERROR_TEXT_H_

#include <string>

// Returns the description of the calling thread's last system error, trimmed,
// or an empty string when there is none. Call it right after the failing call.
std::string GetLastErrorText();

// Removes space, tab, line feed, carriage return, form feed and vertical tab
// from both ends of `text`, in place, and returns it.
std::string& TrimWhitespace(std::string& text);

#endif  // VESNARA_SYSTEM_ERROR_TEXT_H_
