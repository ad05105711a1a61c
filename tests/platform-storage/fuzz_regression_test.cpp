// Replays the inputs the fuzzer found (and the seeds it started from) through the same walk
// the fuzz target runs: open, every storage and stream, every property set, changes, reopen.
// Under the sanitizers this is where a fixed crash or leak would come back.
#include <filesystem>

#include "storage_test_util.h"
#include "walk.h"

using namespace storage_test;

namespace {

TEST(FuzzRegression, EveryKeptInputIsHandled) {
  std::vector<std::filesystem::path> files;
  for (auto dir : {std::string(KP_STORAGE_TEST_DIR) + "/fuzz-regressions",
                   std::string(KP_STORAGE_TEST_DIR) + "/../../fuzz/storage/seeds"}) {
    if (!std::filesystem::exists(dir)) continue;
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty());
  for (auto& f : files) {
    Bytes b = ReadFile(f);
    long hr = WalkCompoundImage(b.data(), b.size(), true);
    // Either opened, or refused with a storage error code; never anything else.
    EXPECT_TRUE(hr == S_OK || (hr & 0xFFFF0000) == 0x80030000) << f << " " << std::hex << hr;
  }
}

}  // namespace
