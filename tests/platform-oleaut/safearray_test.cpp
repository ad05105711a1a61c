// SAFEARRAY: index order for 2 and 3 dimensions (index vector leftmost first, descriptor
// bounds reversed, leftmost index fastest in memory), bounds and index errors, locking,
// element ownership for strings, VARIANTs and interfaces, copies and resizing.
#include "oleaut_fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct ArrayDeleter {
  // Lets unique_ptr destroy arrays at scope exit. SafeArrayDestroy fails on a locked array, so
  // each lock must be undone first.
  void operator()(SAFEARRAY* psa) const { SafeArrayDestroy(psa); }
};
using Array = std::unique_ptr<SAFEARRAY, ArrayDeleter>;

}  // namespace

TEST(SafeArray, TwoDimensionsLeftmostIndexFirst) {
  // SAFEARRAYBOUND is {cElements, lLbound}, so {2, 1} is 2 elements from 1.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 1}};  // dimension 1: 1..2, dimension 2: 1..3
  Array psa(SafeArrayCreate(VT_I4, 2, bounds));
  ASSERT_TRUE(psa);
  EXPECT_EQ(SafeArrayGetDim(psa.get()), 2u);
  EXPECT_EQ(psa->rgsabound[0].cElements, 3u) << "the descriptor stores the rightmost dimension first";
  EXPECT_EQ(psa->rgsabound[1].cElements, 2u);
  LONG lb, ub;
  // Dimension numbers for the bound calls count from 1, leftmost first, the opposite of
  // rgsabound's order.
  ASSERT_EQ(SafeArrayGetLBound(psa.get(), 1, &lb), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(psa.get(), 1, &ub), S_OK);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 2);
  ASSERT_EQ(SafeArrayGetUBound(psa.get(), 2, &ub), S_OK);
  EXPECT_EQ(ub, 3);
  for (LONG i = 1; i <= 2; ++i)
    for (LONG j = 1; j <= 3; ++j) {
      LONG idx[2] = {i, j};
      // 10 * i + j records the index in the value, so the memory order below can be read directly.
      LONG value = 10 * i + j;
      ASSERT_EQ(SafeArrayPutElement(psa.get(), idx, &value), S_OK);
    }
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa.get(), reinterpret_cast<void**>(&data)), S_OK);
  // The leftmost index varies fastest: (i, j) sits at (i - 1) + 2 * (j - 1). For (2, 3) that is 1
  // + 4 = 5, the last slot, holding 23.
  const LONG kMemoryOrder[] = {11, 21, 12, 22, 13, 23};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(data[k], kMemoryOrder[k]) << k;
  SafeArrayUnaccessData(psa.get());
  LONG idx[2] = {2, 3}, got = 0;
  ASSERT_EQ(SafeArrayGetElement(psa.get(), idx, &got), S_OK);
  EXPECT_EQ(got, 23);
}

TEST(SafeArray, ThreeDimensionsAddressing) {
  SAFEARRAYBOUND bounds[3] = {{2, 0}, {3, -1}, {4, 5}};
  Array psa(SafeArrayCreate(VT_R8, 3, bounds));
  ASSERT_TRUE(psa);
  for (UINT d = 1; d <= 3; ++d) {
    LONG lb, ub;
    SafeArrayGetLBound(psa.get(), d, &lb);
    SafeArrayGetUBound(psa.get(), d, &ub);
    EXPECT_EQ(lb, bounds[d - 1].lLbound);
    EXPECT_EQ(ub - lb + 1, static_cast<LONG>(bounds[d - 1].cElements));
  }
  // The lock keeps pvData in place while raw pointers into it are compared.
  ASSERT_EQ(SafeArrayLock(psa.get()), S_OK);
  auto* base = static_cast<double*>(psa->pvData);
  for (LONG i = 0; i < 2; ++i)
    for (LONG j = -1; j < 2; ++j)
      for (LONG k = 5; k < 9; ++k) {
        LONG idx[3] = {i, j, k};
        void* p = nullptr;
        ASSERT_EQ(SafeArrayPtrOfIndex(psa.get(), idx, &p), S_OK);
        // The strides are 1, 2 and 2 * 3 = 6, each offset taken from that dimension's lower bound.
        // (1, 1, 8) gives 1 + 4 + 18 = 23, the last of 24 elements.
        EXPECT_EQ(static_cast<double*>(p) - base, i + 2 * (j + 1) + 6 * (k - 5));
      }
  SafeArrayUnlock(psa.get());
}

TEST(SafeArray, OutOfRangeIndexesAndDimensions) {
  // Dimension 1 is 1..2 and dimension 2 is 0..2. Each bad case has one index just outside these,
  // or at the extremes of LONG.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 0}};
  Array psa(SafeArrayCreate(VT_I2, 2, bounds));
  struct Case {
    LONG i, j;
  } kBad[] = {{0, 0}, {3, 0}, {1, -1}, {1, 3}, {-2147483647 - 1, 0}, {2147483647, 2}};
  for (const Case& c : kBad) {
    LONG idx[2] = {c.i, c.j};
    void* p = reinterpret_cast<void*>(0x1);
    SHORT v = 5;
    EXPECT_EQ(SafeArrayPtrOfIndex(psa.get(), idx, &p), DISP_E_BADINDEX) << c.i << "," << c.j;
    EXPECT_EQ(SafeArrayPutElement(psa.get(), idx, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(psa.get(), idx, &v), DISP_E_BADINDEX);
    // A failed get writes nothing: v keeps 5.
    EXPECT_EQ(v, 5);
  }
  LONG bound;
  // Dimension 0 and dimension 3 are outside 1..2.
  EXPECT_EQ(SafeArrayGetLBound(psa.get(), 0, &bound), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa.get(), 3, &bound), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &bound), E_INVALIDARG);
  LONG idx[2] = {1, 0};
  void* p;
  EXPECT_EQ(SafeArrayPtrOfIndex(nullptr, idx, &p), E_INVALIDARG);
  EXPECT_EQ(SafeArrayPtrOfIndex(psa.get(), nullptr, &p), E_INVALIDARG);
  // Element calls lock the array internally, so every failure path above must have unlocked.
  EXPECT_EQ(psa->cLocks, 0u) << "failed element calls leave no lock behind";
}

TEST(SafeArray, CreationRejectsBadTypesAndShapes) {
  SAFEARRAYBOUND bound = {4, 0};
  // Each type here is refused at creation.
  const VARTYPE kBad[] = {VT_EMPTY, VT_NULL, 15, VT_ARRAY | VT_I4, VT_BYREF | VT_I4, VT_VOID, VT_RECORD};
  for (VARTYPE vt : kBad) EXPECT_EQ(SafeArrayCreate(vt, 1, &bound), nullptr) << vt;
  // Zero dimensions or a null bounds pointer are refused.
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &bound), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  // The two counts multiplied by sizeof(VARIANT) are too large to allocate, so creation returns
  // null.
  SAFEARRAYBOUND huge[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
  // Destroying null succeeds and does nothing.
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, ElementSizesAndTypes) {
  struct Case {
    VARTYPE vt;
    UINT size;
  } kCases[] = {{VT_UI1, 1},
                {VT_I2, 2},
                {VT_BOOL, 2},
                {VT_I4, 4},
                {VT_R4, 4},
                {VT_ERROR, 4},
                {VT_R8, 8},
                {VT_CY, 8},
                {VT_DATE, 8},
                {VT_I8, 8},
                {VT_BSTR, sizeof(BSTR)},
                {VT_UNKNOWN, sizeof(void*)},
                {VT_DISPATCH, sizeof(void*)},
                {VT_DECIMAL, 16},
                {VT_VARIANT, sizeof(VARIANT)}};
  for (const Case& c : kCases) {
    // A vector is one dimension: lower bound -3, 2 elements.
    Array psa(SafeArrayCreateVector(c.vt, -3, 2));
    ASSERT_TRUE(psa) << c.vt;
    EXPECT_EQ(SafeArrayGetElemsize(psa.get()), c.size) << c.vt;
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa.get(), &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    LONG lb;
    SafeArrayGetLBound(psa.get(), 1, &lb);
    EXPECT_EQ(lb, -3);
  }
  Array disp(SafeArrayCreateVector(VT_DISPATCH, 0, 1));
  GUID iid;
  // An array of VT_DISPATCH elements reports IID_IDispatch as its element interface.
  ASSERT_EQ(SafeArrayGetIID(disp.get(), &iid), S_OK);
  EXPECT_TRUE(IsEqualGUID(iid, IID_IDispatch));
}

TEST(SafeArray, LockingBlocksDestruction) {
  Array psa(SafeArrayCreateVector(VT_I4, 0, 4));
  void* data = nullptr;
  // AccessData takes one lock and hands back pvData itself. The Lock that follows makes the count
  // 2.
  ASSERT_EQ(SafeArrayAccessData(psa.get(), &data), S_OK);
  EXPECT_EQ(data, psa->pvData);
  ASSERT_EQ(SafeArrayLock(psa.get()), S_OK);
  // With locks held, destroying, dropping the data and resizing all fail, and pvData stays where
  // it was.
  EXPECT_EQ(SafeArrayDestroy(psa.get()), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayDestroyData(psa.get()), DISP_E_ARRAYISLOCKED);
  SAFEARRAYBOUND nb = {8, 0};
  EXPECT_EQ(SafeArrayRedim(psa.get(), &nb), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(psa->pvData, data);
  EXPECT_EQ(SafeArrayUnlock(psa.get()), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa.get()), S_OK);
  // Two unlocks brought the count to 0, so a third has nothing to undo. The deleter can then
  // destroy the array.
  EXPECT_EQ(SafeArrayUnlock(psa.get()), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
}

TEST(SafeArray, StringElementsAreCopiedInAndOut) {
  Array psa(SafeArrayCreateVector(VT_BSTR, 0, 2));
  BSTR mine = SysAllocString(u"caller's");
  LONG i = 0;
  // PutElement copies the BSTR, so the caller keeps and still frees mine.
  ASSERT_EQ(SafeArrayPutElement(psa.get(), &i, mine), S_OK);
  BSTR* data = static_cast<BSTR*>(psa->pvData);
  EXPECT_NE(data[0], mine) << "the array stores its own copy";
  ASSERT_EQ(SafeArrayPutElement(psa.get(), &i, mine), S_OK);  // replacing frees the previous copy
  SysFreeString(mine);
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa.get(), &i, &out), S_OK);
  // GetElement hands out a fresh copy that the caller must free, separate from the stored one.
  EXPECT_NE(out, data[0]);
  EXPECT_EQ(bstr_text(out), u"caller's");
  SysFreeString(out);
  i = 1;
  // A null BSTR is stored and returned as null.
  ASSERT_EQ(SafeArrayPutElement(psa.get(), &i, nullptr), S_OK) << "a null BSTR is a valid element";
  ASSERT_EQ(SafeArrayGetElement(psa.get(), &i, &out), S_OK);
  EXPECT_EQ(out, nullptr);
}

TEST(SafeArray, InterfaceElementsHoldReferences) {
  // Both objects start at refs 1, their stack owner's reference.
  CountingUnknown a, b;
  {
    Array psa(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(psa.get(), &i, static_cast<IUnknown*>(&a)), S_OK);
    // Storing adds a reference: 1 to 2.
    EXPECT_EQ(a.refs, 2u);
    IUnknown* got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa.get(), &i, &got), S_OK);
    EXPECT_EQ(got, &a);
    // Getting hands out an extra reference: 2 to 3. The Release below takes it back to 2.
    EXPECT_EQ(a.refs, 3u);
    got->Release();
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(psa.get(), &copy), S_OK);
    // Copying adds a reference for the copy's element (2 to 3). Destroying the copy drops it back
    // to 2.
    EXPECT_EQ(a.refs, 3u);
    SafeArrayDestroy(copy);
    ASSERT_EQ(SafeArrayPutElement(psa.get(), &i, static_cast<IUnknown*>(&b)), S_OK);
    // Replacing releases a's array reference, back to its owner's 1, and adds one to b.
    EXPECT_EQ(a.refs, 1u) << "the replaced element is released";
    EXPECT_EQ(b.refs, 2u);
  }
  EXPECT_EQ(b.refs, 1u) << "destruction releases every element";
}

TEST(SafeArray, VariantElementsCopyDeeply) {
  // The index range is 1..2, so index 1 is the first slot, orig[0].
  Array psa(SafeArrayCreateVector(VT_VARIANT, 1, 2));
  Var v;
  v.v.vt = VT_BSTR;
  v.v.bstrVal = SysAllocString(u"inside");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa.get(), &i, v.p()), S_OK);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa.get(), &copy), S_OK);
  // Owned by the deleter so the copy is destroyed even if a check fails.
  Array owned(copy);
  auto* orig = static_cast<VARIANT*>(psa->pvData);
  auto* dup = static_cast<VARIANT*>(copy->pvData);
  // A VARIANT element holding a BSTR is copied with its own string.
  EXPECT_NE(orig[0].bstrVal, dup[0].bstrVal);
  EXPECT_EQ(bstr_text(dup[0].bstrVal), u"inside");
  VARTYPE vt;
  ASSERT_EQ(SafeArrayGetVartype(copy, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  Var out;
  // GetElement copies into out, which the Var clears.
  ASSERT_EQ(SafeArrayGetElement(psa.get(), &i, out.p()), S_OK);
  EXPECT_EQ(bstr_text(out.v.bstrVal), u"inside");
  SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(0x1);
  // Copying null succeeds and writes null over the preset non-null output.
  EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
  EXPECT_EQ(none, nullptr);
}

TEST(SafeArray, CopyDataReplacesTargetElements) {
  Array src(SafeArrayCreateVector(VT_BSTR, 0, 2));
  Array dst(SafeArrayCreateVector(VT_BSTR, 0, 2));
  Array other(SafeArrayCreateVector(VT_BSTR, 1, 2));
  LONG i = 0;
  BSTR s = SysAllocString(u"new");
  // PutElement stored a copy, so the local string is freed at once.
  SafeArrayPutElement(src.get(), &i, s);
  SysFreeString(s);
  s = SysAllocString(u"old, freed by the copy");
  SafeArrayPutElement(dst.get(), &i, s);
  SysFreeString(s);
  // CopyData overwrites dst's existing element and frees the old string. Both arrays must have the
  // same bounds and element type.
  ASSERT_EQ(SafeArrayCopyData(src.get(), dst.get()), S_OK);
  EXPECT_EQ(bstr_text(static_cast<BSTR*>(dst->pvData)[0]), u"new");
  // other covers 1..2 against src's 0..1.
  EXPECT_EQ(SafeArrayCopyData(src.get(), other.get()), E_INVALIDARG) << "bounds differ";
  Array ints(SafeArrayCreateVector(VT_I4, 0, 2));
  EXPECT_EQ(SafeArrayCopyData(src.get(), ints.get()), E_INVALIDARG) << "element types differ";
}

TEST(SafeArray, RedimChangesTheRightmostDimension) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  Array psa(SafeArrayCreate(VT_BSTR, 2, bounds));
  // i + 2 * j matches the memory order, so kText lists the elements as they lie in memory.
  const char16_t* kText[] = {u"00", u"10", u"01", u"11"};
  for (LONG j = 0; j < 2; ++j)
    for (LONG i = 0; i < 2; ++i) {
      LONG idx[2] = {i, j};
      BSTR b = SysAllocString(kText[i + 2 * j]);
      SafeArrayPutElement(psa.get(), idx, b);
      SysFreeString(b);
    }
  SAFEARRAYBOUND grow = {3, 0};
  // Redim changes only the rightmost dimension. That dimension varies slowest, so growing appends
  // whole rows and existing elements keep their positions.
  ASSERT_EQ(SafeArrayRedim(psa.get(), &grow), S_OK);
  LONG ub;
  SafeArrayGetUBound(psa.get(), 2, &ub);
  EXPECT_EQ(ub, 2);
  SafeArrayGetUBound(psa.get(), 1, &ub);
  EXPECT_EQ(ub, 1);
  LONG idx[2] = {1, 1};
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa.get(), idx, &out), S_OK);
  EXPECT_EQ(bstr_text(out), u"11");
  SysFreeString(out);
  idx[1] = 2;
  ASSERT_EQ(SafeArrayGetElement(psa.get(), idx, &out), S_OK);
  // Added elements start as null BSTRs.
  EXPECT_EQ(out, nullptr) << "new elements start empty";
  SAFEARRAYBOUND shrink = {1, 0};
  // Shrinking dimension 2 to one element drops the j = 1 elements "01" and "11". Their strings are
  // freed.
  ASSERT_EQ(SafeArrayRedim(psa.get(), &shrink), S_OK);  // frees the cut strings (leak check)
  idx[1] = 1;
  EXPECT_EQ(SafeArrayGetElement(psa.get(), idx, &out), DISP_E_BADINDEX);
  idx[1] = 0;
  ASSERT_EQ(SafeArrayGetElement(psa.get(), idx, &out), S_OK);
  // (1, 0) kept its slot through both resizes.
  EXPECT_EQ(bstr_text(out), u"10");
  SysFreeString(out);
}

TEST(SafeArray, HandBuiltDescriptor) {
  SAFEARRAY* psa = nullptr;
  // A descriptor from SafeArrayAllocDescriptor has no element size, bounds or data. The caller
  // sets them before SafeArrayAllocData.
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &psa), S_OK);
  psa->cbElements = sizeof(LONG);
  // 3 elements from 10, so 12 is the last valid index.
  psa->rgsabound[0] = {3, 10};
  ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
  LONG idx = 12, v = 7, got = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &idx, &v), S_OK);
  ASSERT_EQ(SafeArrayGetElement(psa, &idx, &got), S_OK);
  EXPECT_EQ(got, 7);
  VARTYPE vt;
  // Hand-built this way, the array has no record of its element type, so asking for it fails.
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), E_INVALIDARG) << "nothing records the element type";
  // Destroy frees both the data and the descriptor.
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(SafeArrayAllocDescriptor(0, &psa), E_INVALIDARG);
}
