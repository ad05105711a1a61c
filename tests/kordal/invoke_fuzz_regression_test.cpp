// Replays the Invoke fuzz target's seeds and the inputs it found (fuzz/invoke/seeds,
// fuzz/invoke/regressions) through the same harness, so that every build runs them: each must
// come back without a crash (and, in the sanitizer build, without a report).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(InvokeFuzzRegression, EveryKeptInputRunsClean) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  size_t inputs = 0;
  for (const char* folder : {KORDAL_FUZZ_INVOKE_DIR "/seeds", KORDAL_FUZZ_INVOKE_DIR "/regressions"}) {
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0);
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
