// libFuzzer's entry point for one target, chosen at build time (see CMakeLists.txt).
#include "fuzz/targets.h"

#include <string_view>

#define ZELVOR_FUZZ_STR2(x) #x
#define ZELVOR_FUZZ_STR(x) ZELVOR_FUZZ_STR2(x)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zelvor::fuzz::TargetFn fn = [] {
    for (const auto& t : zelvor::fuzz::Targets()) {
      if (t.name == std::string_view(ZELVOR_FUZZ_STR(ZELVOR_FUZZ_TARGET))) return t.fn;
    }
    return zelvor::fuzz::TargetFn{nullptr};
  }();
  return fn(data, size);
}
