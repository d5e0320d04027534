#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

// Every input in a target's corpus, the seeds and each one that once crashed, runs through
// the target again: a parser that regresses fails here, without a fuzzer.
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpusFiles(std::string_view target) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(ZELVOR_FUZZ_CORPUS_DIR) / std::string(target);
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class CorpusReplay : public ::testing::TestWithParam<zelvor::fuzz::Target> {};

TEST_P(CorpusReplay, EveryInputRunsThrough) {
  const auto& target = GetParam();
  const auto files = corpusFiles(target.name);
  EXPECT_FALSE(files.empty()) << "no corpus for " << target.name;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target.fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  // Empty input is every parser's first edge case.
  EXPECT_EQ(target.fn(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(zelvor::fuzz::Targets().begin(),
                                                                     zelvor::fuzz::Targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
