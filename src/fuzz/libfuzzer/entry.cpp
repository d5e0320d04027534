// libFuzzer's entry point for one target, whose function is chosen at build time (see
// CMakeLists.txt): the program links only that target's library.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zelvor::fuzz::ZELVOR_FUZZ_FUNCTION(data, size);
}
