// Checks the trimming of system texts, byte by byte, where JS cannot reach.
#include <cstdio>
#include <string>

#include "system_error_text.h"

namespace {

int failures = 0;

void Expect(const std::string& input, const std::string& expected) {
  std::string text = input;
  std::string& result = TrimWhitespace(text);
  if (&result != &text || text != expected) {
    std::fprintf(stderr, "TrimWhitespace gave \"%s\", expected \"%s\"\n", text.c_str(),
                 expected.c_str());
    failures++;
  }
}

}  // namespace

int main() {
  const std::string all(" \t\n\r\f\v");
  Expect("", "");
  Expect(all, "");
  Expect(all + "Access is denied." + all, "Access is denied.");
  Expect("The system cannot find the file specified.\r\n", "The system cannot find the file specified.");
  Expect("one\r\ntwo\t three", "one\r\ntwo\t three");
  // Only the six are trimmed: NUL, 0x85 and 0xA0 are not white space here.
  Expect(std::string("\0x\0", 3), std::string("\0x\0", 3));
  Expect("\x85" "x\xA0", "\x85" "x\xA0");
  Expect(" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9");
  for (char c : all) Expect(std::string(1, c) + "a" + c, "a");
  if (failures == 0) std::puts("TrimWhitespace: all cases pass");
  return failures == 0 ? 0 : 1;
}
