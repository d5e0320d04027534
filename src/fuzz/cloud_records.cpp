#include "fuzz/targets.h"

namespace zelvor::fuzz {

int FuzzCloudRecords(const uint8_t* data, size_t size) {
  (void)data;
  (void)size;
  return 0;
}

}  // namespace zelvor::fuzz
