// libFuzzer target: an arbitrary byte string as a compound file image, opened, walked to the
// last stream and property, changed and walked again.
#include <cstddef>
#include <cstdint>

#include "walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WalkCompoundImage(data, size, true);
  return 0;
}
