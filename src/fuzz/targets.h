#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Fuzz targets: each feeds arbitrary bytes to the program's own parsers and returns 0. A
// target never aborts on bad input by design: a crash, a sanitizer report or a hang is a
// fault of the code it drives.
namespace zelvor::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

struct Target {
  std::string_view name;  // also the corpus folder's name and the program's fuzz_<name>
  TargetFn fn;
};

int FuzzCloudRecords(const uint8_t* data, size_t size);
int FuzzVenueAnswers(const uint8_t* data, size_t size);
int FuzzRelay(const uint8_t* data, size_t size);
int FuzzControlAPI(const uint8_t* data, size_t size);
int FuzzFiles(const uint8_t* data, size_t size);
int FuzzText(const uint8_t* data, size_t size);

// The text target's format step, given the input after its parser byte: the bytes its formats
// wrote. A test holds them bounded, so that no input makes the step run for long.
std::size_t FormatStepBytes(std::string_view format);

// Every target, in the order scripts/fuzz runs them.
std::span<const Target> Targets();

}  // namespace zelvor::fuzz
