// libFuzzer target: TrimWhitespace on arbitrary bytes. The result must be the
// input with only trim-set bytes cut from its two ends, all of them, and
// nothing else.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system_error_text.h"

namespace {

bool InTrimSet(char c) {
  return c != '\0' && std::strchr(" \t\n\r\f\v", c) != nullptr;
}

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "TrimWhitespace: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  std::string& result = TrimWhitespace(text);
  Require(&result == &text, "did not return its argument");
  if (!result.empty()) {
    Require(!InTrimSet(result.front()) && !InTrimSet(result.back()), "left a trim-set byte at an end");
  }
  // What was cut is trim-set bytes only, before and after the result.
  size_t start = 0;
  while (start < input.size() && InTrimSet(input[start])) start++;
  if (start == input.size()) {
    Require(result.empty(), "kept something of an all-blank text");
    return 0;
  }
  Require(input.compare(start, result.size(), result) == 0, "is not the text after its leading blanks");
  for (size_t i = start + result.size(); i < input.size(); i++) {
    Require(InTrimSet(input[i]), "cut more than trailing blanks");
  }
  return 0;
}
