// The COM task allocator: sizes it remembers for IMalloc::GetSize, ownership answers for
// IMalloc::DidAlloc, reallocation rules, and refusal of pointers it never handed out.
#include "combaseapi.h"
#include "task_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(TaskMemory, RemembersSizesAndOwnership) {
  // Zero-byte requests still return distinct, non-null blocks, whose size reads back as 0.
  void* zero = CoTaskMemAlloc(0);
  void* other = CoTaskMemAlloc(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_NE(zero, other);
  EXPECT_EQ(kp_TaskMemSize(zero), 0u);
  void* p = CoTaskMemAlloc(100);
  ASSERT_NE(p, nullptr);
  // Blocks are 16-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(kp_TaskMemSize(p), 100u);
  EXPECT_EQ(kp_TaskMemDidAlloc(p), 1);
  // DidAlloc answers 1 for its own blocks, 0 for others and freed ones, and -1 for null. GetSize
  // gives SIZE_T(-1) for null.
  EXPECT_EQ(kp_TaskMemDidAlloc(nullptr), -1);
  EXPECT_EQ(kp_TaskMemSize(nullptr), static_cast<SIZE_T>(-1));
  CoTaskMemFree(p);
  EXPECT_EQ(kp_TaskMemDidAlloc(p), 0) << "a freed block is no longer ours";
  CoTaskMemFree(zero);
  CoTaskMemFree(other);
}

TEST(TaskMemory, ReallocationKeepsContent) {
  // Realloc of null acts as a plain allocation.
  auto* p = static_cast<char*>(CoTaskMemRealloc(nullptr, 8));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "1234567", 8);
  // Growing to 1 MiB keeps the first 8 bytes, terminator included.
  auto* q = static_cast<char*>(CoTaskMemRealloc(p, 1 << 20));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "1234567");
  EXPECT_EQ(kp_TaskMemSize(q), SIZE_T(1) << 20);
  EXPECT_EQ(CoTaskMemRealloc(q, 0), nullptr) << "size 0 frees";
  EXPECT_EQ(kp_TaskMemDidAlloc(q), 0);
}

TEST(TaskMemory, ForeignPointersAreRefused) {
  void* foreign = std::calloc(1, 32);
  int on_stack = 0;
  // Heap and stack memory from outside the allocator are neither claimed nor sized.
  EXPECT_EQ(kp_TaskMemDidAlloc(foreign), 0);
  EXPECT_EQ(kp_TaskMemDidAlloc(&on_stack), 0);
  EXPECT_EQ(kp_TaskMemSize(foreign), static_cast<SIZE_T>(-1));
  CoTaskMemFree(foreign);  // refused: the block stays the caller's
  CoTaskMemFree(&on_stack);
  // Realloc of a foreign block returns null, and the block stays usable and freeable with
  // std::free.
  EXPECT_EQ(CoTaskMemRealloc(foreign, 64), nullptr);
  std::memset(foreign, 0, 32);
  std::free(foreign);
  CoTaskMemFree(nullptr);
  // A size near SIZE_T's maximum fails with null.
  EXPECT_EQ(CoTaskMemAlloc(~SIZE_T(0) - 8), nullptr);
}
