#include "system_error_text.h"

namespace {

// Compared as bytes, so no locale can widen or narrow the set.
const char kTrimSet[] = " \t\n\r\f\v";

}  // namespace

std::string& TrimWhitespace(std::string& text) {
  text.erase(text.find_last_not_of(kTrimSet) + 1);
  text.erase(0, text.find_first_not_of(kTrimSet));
  return text;
}
