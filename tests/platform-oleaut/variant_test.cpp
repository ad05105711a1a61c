// VARIANT life cycle: what VariantClear frees and releases (checked by counting references
// and, under AddressSanitizer, by the leak checker), invalid types left untouched, deep
// copies, and VariantCopyInd resolving references.
#include "oleaut_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a zero-based VT_BSTR vector with one element per text. SafeArrayPutElement stores its own
// copy of each BSTR, so the temporary is freed at once and the array owns every string it holds.
SAFEARRAY* bstr_vector(std::initializer_list<const char16_t*> texts) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
  LONG i = 0;
  for (const char16_t* t : texts) {
    BSTR b = SysAllocString(t);
    SafeArrayPutElement(psa, &i, b);
    SysFreeString(b);
    ++i;
  }
  return psa;
}

}  // namespace

TEST(Variant, ClearRefusesInvalidTypesAndChangesNothing) {
  // Each of these types must be refused without touching the VARIANT. Both VariantClear and
  // VariantCopy are checked against the same list.
  const VARTYPE kBad[] = {
      15,       VT_VARIANT, VT_VECTOR | VT_I4, VT_ILLEGALMASKED, VT_NULL | VT_ARRAY, VT_RESERVED | VT_I4, VT_VOID,
      VT_LPSTR, 0x7fff};
  for (VARTYPE vt : kBad) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    // A recognisable payload shows whether a refused clear still wiped or freed anything.
    v.llVal = 0x1234;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(v.vt, vt);
    EXPECT_EQ(v.llVal, 0x1234);
    VARIANT copy;
    VariantInit(&copy);
    // A refused source leaves the destination as VariantInit left it, VT_EMPTY.
    EXPECT_EQ(VariantCopy(&copy, &v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(copy.vt, VT_EMPTY);
  }
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, ClearFreesAnArrayOfStrings) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = bstr_vector({u"one", u"two", u"three"});
  ASSERT_NE(v.parray, nullptr);
  EXPECT_EQ(VariantClear(&v), S_OK);  // the leak checker sees any string left behind
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(Variant, ClearFreesNestedArraysAndReleasesObjects) {
  CountingUnknown obj;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // The lower bound is 1, so the two elements sit at indices 1 and 2, not 0 and 1.
  v.parray = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  LONG i = 1;
  Var inner;
  inner.v.vt = VT_ARRAY | VT_BSTR;
  inner.v.parray = bstr_vector({u"deep"});
  // Putting a VT_VARIANT element stores a copy, so the array gets its own nested string array
  // alongside inner's.
  ASSERT_EQ(SafeArrayPutElement(v.parray, &i, inner.p()), S_OK);
  i = 2;
  Var object;
  object.v.vt = VT_UNKNOWN;
  object.v.punkVal = &obj;
  obj.AddRef();
  ASSERT_EQ(SafeArrayPutElement(v.parray, &i, object.p()), S_OK);
  // One reference comes from the AddRef above and one from the copy the array stored. Clearing the
  // array must drop only the array's, taking 3 down to 2.
  EXPECT_EQ(obj.refs, 3u);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.refs, 2u);
}

TEST(Variant, ClearOfALockedArrayKeepsIt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = bstr_vector({u"x"});
  SAFEARRAY* psa = v.parray;
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  // While the array is locked, the clear fails and neither vt nor parray changes. After the
  // unlock, the same VARIANT clears normally.
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_BSTR);
  EXPECT_EQ(v.parray, psa);
  ASSERT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Variant, ClearReleasesInterfacesButNotReferences) {
  CountingUnknown obj;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = &obj;
  obj.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.refs, 1u);
  BSTR held = SysAllocString(u"owned by the caller");
  // A VT_BYREF variant only points at caller storage, so clearing it resets the variant but must
  // neither free nor change the string behind the pointer.
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &held;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(bstr_text(held), u"owned by the caller");
  SysFreeString(held);
}

TEST(Variant, CopyIsDeep) {
  // The embedded zero checks that copies keep the full length of 3 rather than stopping at the
  // first zero character.
  static const OLECHAR kText[] = {u'a', 0, u'b'};
  CountingUnknown obj;
  Var src, dst;
  src.v.vt = VT_BSTR;
  src.v.bstrVal = SysAllocStringLen(kText, 3);
  dst.v.vt = VT_BSTR;
  dst.v.bstrVal = SysAllocString(u"replaced and freed");
  // dst already holds a string, and VariantCopy clears it before copying.
  ASSERT_EQ(VariantCopy(dst.p(), src.p()), S_OK);
  EXPECT_NE(dst.v.bstrVal, src.v.bstrVal);
  EXPECT_EQ(bstr_text(dst.v.bstrVal), std::u16string(kText, 3));

  Var u;
  u.v.vt = VT_UNKNOWN;
  u.v.punkVal = &obj;
  obj.AddRef();
  ASSERT_EQ(VariantCopy(dst.p(), u.p()), S_OK);
  // The references come from the start, from u's AddRef, and from the copy in dst. Clearing both
  // variants must bring the count back to 1.
  EXPECT_EQ(obj.refs, 3u);
  VariantClear(dst.p());
  VariantClear(u.p());
  EXPECT_EQ(obj.refs, 1u);

  Var arr;
  arr.v.vt = VT_ARRAY | VT_BSTR;
  arr.v.parray = bstr_vector({u"p", u"q"});
  ASSERT_EQ(VariantCopy(dst.p(), arr.p()), S_OK);
  ASSERT_NE(dst.v.parray, arr.v.parray);
  BSTR *a = nullptr, *b = nullptr;
  SafeArrayAccessData(arr.v.parray, reinterpret_cast<void**>(&a));
  SafeArrayAccessData(dst.v.parray, reinterpret_cast<void**>(&b));
  // The copied array holds strings of its own, not the source's pointers.
  EXPECT_NE(a[1], b[1]);
  EXPECT_EQ(bstr_text(b[1]), u"q");
  SafeArrayUnaccessData(arr.v.parray);
  SafeArrayUnaccessData(dst.v.parray);

  // Copying a variant onto itself succeeds.
  EXPECT_EQ(VariantCopy(dst.p(), dst.p()), S_OK);
  EXPECT_EQ(VariantCopy(nullptr, src.p()), E_INVALIDARG);
}

TEST(Variant, CopyIndResolvesOneReference) {
  LONG l = 42;
  BSTR s = SysAllocString(u"text");
  DECIMAL dec{};
  dec.scale = 2;
  dec.Lo64 = 12345;
  dec.sign = DECIMAL_NEG;
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_I2;
  inner.iVal = -7;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 3);

  Var ref, out;
  ref.v.vt = VT_BYREF | VT_I4;
  ref.v.plVal = &l;
  ASSERT_EQ(VariantCopyInd(out.p(), ref.p()), S_OK);
  EXPECT_EQ(out.v.vt, VT_I4);
  EXPECT_EQ(out.v.lVal, 42);

  ref.v.vt = VT_BYREF | VT_BSTR;
  ref.v.pbstrVal = &s;
  ASSERT_EQ(VariantCopyInd(out.p(), ref.p()), S_OK);
  EXPECT_EQ(out.v.vt, VT_BSTR);
  // The target string is duplicated, so out and s can be freed independently.
  EXPECT_NE(out.v.bstrVal, s);
  EXPECT_EQ(bstr_text(out.v.bstrVal), u"text");

  ref.v.vt = VT_BYREF | VT_DECIMAL;
  ref.v.pdecVal = &dec;
  ASSERT_EQ(VariantCopyInd(out.p(), ref.p()), S_OK);
  EXPECT_EQ(out.v.vt, VT_DECIMAL);
  EXPECT_EQ(out.v.decVal.Lo64, 12345u);
  EXPECT_EQ(out.v.decVal.scale, 2);
  EXPECT_EQ(out.v.decVal.sign, DECIMAL_NEG);

  ref.v.vt = VT_BYREF | VT_VARIANT;
  ref.v.pvarVal = &inner;
  ASSERT_EQ(VariantCopyInd(out.p(), ref.p()), S_OK);
  EXPECT_EQ(out.v.vt, VT_I2);
  EXPECT_EQ(out.v.iVal, -7);

  ref.v.vt = VT_BYREF | VT_ARRAY | VT_I4;
  ref.v.pparray = &psa;
  ASSERT_EQ(VariantCopyInd(out.p(), ref.p()), S_OK);
  EXPECT_EQ(out.v.vt, VT_ARRAY | VT_I4);
  // A referenced array is duplicated as well, leaving psa to be destroyed separately.
  EXPECT_NE(out.v.parray, psa);

  // In place: the reference is replaced by a copy of its target.
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_BYREF | VT_BSTR;
  self.pbstrVal = &s;
  ASSERT_EQ(VariantCopyInd(&self, &self), S_OK);
  EXPECT_EQ(self.vt, VT_BSTR);
  EXPECT_EQ(bstr_text(self.bstrVal), u"text");
  VariantClear(&self);

  ref.v.vt = VT_BYREF | VT_I4;
  ref.v.plVal = nullptr;
  // A by-reference variant whose pointer is null is rejected.
  EXPECT_EQ(VariantCopyInd(out.p(), ref.p()), E_INVALIDARG);
  ref.v.vt = VT_EMPTY;

  SysFreeString(s);
  SafeArrayDestroy(psa);
}
