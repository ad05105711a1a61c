// Value conversion: host values to VARIANTs and back (narrowing, widening, dates, strings with
// NULs, "" against a null BSTR, symbols), by-reference mode, SAFEARRAYs of two and three
// dimensions with lower bounds 0 and 1 in both directions, ragged and self-contradicting arrays,
// empty values of VARIANT types, and the reference counts of incoming interface pointers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "invoke_fixture.h"
#include "kordal/base/globals.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/objects/dispatch_object.h"
#include "kordal/value_conversion.h"

namespace {

using host::Usual;
using kordal::ConvertSettings;

// Runs a conversion under a handler that breaks, and answers the HRESULT it raised (S_OK when
// nothing was raised).
template <class F>
HRESULT Raised(F&& f) {
  HRESULT hr = S_OK;
  // The error handler stores the HRESULT that HresultOfRaised derives from the raised error
  // object, with E_UNEXPECTED as its second argument; hr stays S_OK when f returns normally.
  host::ProtectErrors([&] { f(); }, [&](const Usual& e) { hr = kordal::HresultOfRaised(e, E_UNEXPECTED); });
  return hr;
}

// Owns one VARIANT. VariantInit leaves it VT_EMPTY so that VariantClear at destruction is harmless
// when no conversion filled it. Tests that hand the payload elsewhere reset vt to VT_EMPTY before
// scope end so that VariantClear skips it.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  // Overloading unary & lets a Var be passed as &v wherever a VARIANT* is expected.
  VARIANT* operator&() { return &v; }
};

// Takes the length from SysStringLen rather than from a terminator, so embedded NULs stay in the
// result.
std::u16string Wide(BSTR b) { return std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b)); }

// The base fixture also provides Serve and Unserve, used in the last test.
class ValueConversion : public invoketest::InvokeTest {};

// Integral FLOATs become VT_I4, with 32-bit wraparound: 4000000000 gives 4000000000 - 2^32 =
// -294967296. Negative, fractional, NaN and over-32-bit FLOATs stay VT_R8. WORD 40000 reinterprets
// as 40000 - 65536 = -25536. DATE day 2415019 is VARIANT date 0.0, so 2415021 is 2.0.
TEST_F(ValueConversion, HostValuesToVariants) {
  struct Case {
    const char* what;
    Usual value;
    VARTYPE vt;
    int64_t integer;  // VT_I4, VT_I2, VT_UI1, VT_BOOL
    double real;      // VT_R8, VT_R4, VT_DATE
  } cases[] = {
      {"FLOAT 3 without decimals", Usual(3.0), VT_I4, 3, 0},
      {"FLOAT 3.5", Usual(3.5), VT_R8, 0, 3.5},
      {"FLOAT -2", Usual(-2.0), VT_R8, 0, -2},
      {"FLOAT 4000000000", Usual(4000000000.0), VT_I4, int32_t(0xEE6B2800u), 0},
      {"FLOAT beyond 32 bits keeps its value", Usual(5e9), VT_R8, 0, 5e9},
      {"FLOAT NaN", Usual(std::nan("")), VT_R8, 0, std::nan("")},
      {"LONG", Usual(-7), VT_I4, -7, 0},
      {"DWORD above 0x7FFFFFFF", Usual::DWord(0xFFFFFFFEu), VT_I4, -2, 0},
      {"WORD 40000", Usual::Word(40000), VT_I2, -25536, 0},
      {"SHORT -1", Usual::Short(-1), VT_I2, -1, 0},
      {"BYTE", Usual::Byte(200), VT_UI1, 200, 0},
      {"LOGIC TRUE", Usual(true), VT_BOOL, -1, 0},
      {"LOGIC FALSE", Usual(false), VT_BOOL, 0, 0},
      {"REAL4", Usual::Real4(1.5f), VT_R4, 0, 1.5},
      {"REAL8", Usual::Real8(2.25), VT_R8, 0, 2.25},
      {"DATE 2415019", Usual::Date(2415019), VT_DATE, 0, 0.0},
      {"DATE 2415021", Usual::Date(2415021), VT_DATE, 0, 2.0},
      {"NIL", Usual(), VT_EMPTY, 0, 0},
  };
  for (const Case& k : cases) {
    Var v;
    // Arguments after the VARIANT: no store, by-reference mode off, lower bound 1.
    ASSERT_EQ(Raised([&] { kordal::KordalConvertUsual2Variant(k.value, &v, nullptr, false, 1); }), S_OK) << k.what;
    EXPECT_EQ(v.v.vt, k.vt) << k.what;
    // Chooses the union member that matches the expected type. VT_BOOL true is compared as -1
    // (VARIANT_TRUE).
    switch (k.vt) {
      case VT_I4:
        EXPECT_EQ(v.v.lVal, k.integer) << k.what;
        break;
      case VT_I2:
        EXPECT_EQ(v.v.iVal, k.integer) << k.what;
        break;
      case VT_UI1:
        EXPECT_EQ(v.v.bVal, k.integer) << k.what;
        break;
      case VT_BOOL:
        EXPECT_EQ(v.v.boolVal, k.integer) << k.what;
        break;
      case VT_R4:
        EXPECT_EQ(v.v.fltVal, k.real) << k.what;
        break;
      case VT_R8:
      case VT_DATE:
        // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
        if (std::isnan(k.real))
          EXPECT_TRUE(std::isnan(v.v.dblVal)) << k.what;
        else
          EXPECT_EQ(v.v.dblVal, k.real) << k.what;
        break;
    }
  }
}

TEST_F(ValueConversion, TextsAndSymbols) {
  {
    Var v;
    // An empty host string must give an allocated zero-length BSTR, not a null one.
    kordal::KordalConvertUsual2Variant(Usual(""), &v, nullptr, false, 1);
    ASSERT_EQ(v.v.vt, VT_BSTR);
    ASSERT_NE(v.v.bstrVal, nullptr);  // an empty BSTR, not a null one
    EXPECT_EQ(SysStringLen(v.v.bstrVal), 0u);
  }
  {
    Var v;
    // Bytes keep their length of 3, so the NUL reaches the BSTR as a real character.
    kordal::KordalConvertUsual2Variant(Usual::Bytes("a\0b", 3), &v, nullptr, false, 1);
    ASSERT_EQ(v.v.vt, VT_BSTR);
    EXPECT_EQ(Wide(v.v.bstrVal), std::u16string(u"a\0b", 3));
    // And back: the NUL stays.
    Usual back = kordal::KordalConvertVariant2Usual(&v, false, false, nullptr);
    EXPECT_EQ(back.GetString(), std::string_view("a\0b", 3));
  }
  {
    Var v;
    // A symbol travels as its name in upper case, so Name arrives as NAME.
    kordal::KordalConvertUsual2Variant(Usual(host::Sym("Name")), &v, nullptr, false, 1);
    ASSERT_EQ(v.v.vt, VT_BSTR);
    EXPECT_EQ(Wide(v.v.bstrVal), u"NAME");
  }
  // With symbols not treated as strings, a symbol has no VARIANT form and the conversion raises
  // DISP_E_BADVARTYPE.
  kordal::Globals().glTreatSymbolAsString = false;
  {
    Var v;
    EXPECT_EQ(Raised([&] { kordal::KordalConvertUsual2Variant(Usual(host::Sym("Name")), &v, nullptr, false, 1); }),
              DISP_E_BADVARTYPE);
  }
  // Restores true so that the setting does not leak into later tests.
  kordal::Globals().glTreatSymbolAsString = true;
  {
    Var v;
    v.v.vt = VT_BSTR;
    // A null BSTR is read as an empty string, still a string rather than NIL.
    v.v.bstrVal = nullptr;
    Usual back = kordal::KordalConvertVariant2Usual(&v, false, false, nullptr);
    EXPECT_TRUE(back.IsString());
    EXPECT_EQ(back.GetString(), "");
  }
  {
    Var v;
    EXPECT_EQ(Raised([&] {
                // A code block has no VARIANT form either.
                kordal::KordalConvertUsual2Variant(host::MakeBlock([](host::Args) { return Usual(); }), &v, nullptr,
                                                   false, 1);
              }),
              DISP_E_BADVARTYPE);
  }
}

TEST_F(ValueConversion, VariantsToHostValues) {
  // Target of both the VT_BYREF|VT_I4 case and the VT_BYREF|VT_EMPTY check below.
  LONG referenced = 31;
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_I2;
  inner.iVal = -5;
  // CY is scaled by 10000, so 123456 is 12.3456; it arrives as a FLOAT.
  CY cy{123456};  // 12.3456
  struct Case {
    const char* what;
    VARTYPE vt;
    int64_t bits;
    double real;
    Usual expected;
  } cases[] = {
      {"VT_I2 -1", VT_I2, 0xFFFF, 0, Usual(-1)},
      {"VT_I4", VT_I4, 0x80000000u, 0, Usual(int32_t(INT32_MIN))},
      {"VT_INT", VT_INT, 9, 0, Usual(9)},
      {"VT_UI1", VT_UI1, 255, 0, Usual(255)},
      {"VT_BOOL not 0", VT_BOOL, 1, 0, Usual(true)},
      {"VT_BOOL 0", VT_BOOL, 0, 0, Usual(false)},
      {"VT_DATE 2.75", VT_DATE, 0, 2.75, Usual::Date(2415021)},
      {"VT_DATE -1.5", VT_DATE, 0, -1.5, Usual::Date(2415018)},
      {"VT_R8", VT_R8, 0, 0.5, Usual(0.5)},
      {"VT_R4", VT_R4, 0, 0.25, Usual(0.25)},
      {"VT_EMPTY", VT_EMPTY, 0, 0, Usual()},
      {"VT_NULL", VT_NULL, 0, 0, Usual()},
      {"VT_ERROR omitted", VT_ERROR, uint32_t(DISP_E_PARAMNOTFOUND), 0, Usual()},
      {"VT_CY", VT_CY, 0, 0, Usual(12.3456)},
      {"by reference VT_I4", VT_BYREF | VT_I4, 0, 0, Usual(31)},
      {"by reference VT_VARIANT", VT_BYREF | VT_VARIANT, 0, 0, Usual(-5)},
  };
  for (const Case& k : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = k.vt;
    // Writes the union member matching the type. Integer cases go through llVal, which sets all
    // eight bytes, so a narrower member reads the low bits. 0xFFFF read as VT_I2 is -1, and
    // VT_BOOL 1 is any nonzero value, hence true. VT_DATE 2.75 truncates to day 2415019 + 2. -1.5
    // truncates toward zero to 2415019 - 1.
    if (k.vt == VT_R8 || k.vt == VT_DATE)
      v.dblVal = k.real;
    else if (k.vt == VT_R4)
      v.fltVal = float(k.real);
    else if (k.vt == VT_CY)
      v.cyVal = cy;
    else if (k.vt == (VT_BYREF | VT_I4))
      v.plVal = &referenced;
    else if (k.vt == (VT_BYREF | VT_VARIANT))
      v.pvarVal = &inner;
    else
      v.llVal = k.bits;
    Usual got;
    ASSERT_EQ(Raised([&] { got = kordal::KordalConvertVariant2Usual(&v, false, false, nullptr); }), S_OK) << k.what;
    // Tags must agree as well as values, so VT_R4 0.25 must arrive as a FLOAT, not a LONG.
    EXPECT_EQ(got.GetTag(), k.expected.GetTag()) << k.what;
    // Exact equality, or numeric closeness within 1e-9, which covers CY and VT_R4 values that may
    // not compare bit for bit.
    EXPECT_TRUE(got == k.expected || (got.IsNumeric() && std::fabs(got.ToDouble() - k.expected.ToDouble()) < 1e-9))
        << k.what << ": " << host::AsString(got);
  }
  // VT_BYREF|VT_EMPTY gives a PTR to the referenced place.
  VARIANT ptr;
  VariantInit(&ptr);
  ptr.vt = VT_BYREF | VT_EMPTY;
  ptr.byref = &referenced;
  // A typeless reference cannot be dereferenced, so the raw address itself comes back.
  Usual p = kordal::KordalConvertVariant2Usual(&ptr, false, false, nullptr);
  ASSERT_TRUE(p.Is(host::Tag::Ptr));
  EXPECT_EQ(p.GetPtr(), &referenced);
}

TEST_F(ValueConversion, VariantsWithoutHostFormAreRefused) {
  VARIANT nested;  // a reference to a reference to a VARIANT
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_I4;
  VariantInit(&nested);
  nested.vt = VT_BYREF | VT_VARIANT;
  // nested is itself a reference to a VARIANT, so the case below is two levels of reference, which
  // has no host form.
  nested.pvarVal = &inner;
  struct Case {
    const char* what;
    VARTYPE vt;
    void* byref;
    double real;
    HRESULT hr;
  } cases[] = {
      {"VT_I8", VT_I8, nullptr, 0, DISP_E_BADVARTYPE},
      {"VT_UI4", VT_UI4, nullptr, 0, DISP_E_BADVARTYPE},
      {"type word 0x0FFF", 0x0FFF, nullptr, 0, DISP_E_BADVARTYPE},
      {"VT_VARIANT by value", VT_VARIANT, nullptr, 0, DISP_E_BADVARTYPE},
      {"reference to a reference", VT_BYREF | VT_VARIANT, &nested, 0, DISP_E_BADVARTYPE},
      {"null reference", VT_BYREF | VT_BSTR, nullptr, 0, E_INVALIDARG},
      {"VT_DATE beyond day numbers", VT_DATE, nullptr, 1e300, DISP_E_OVERFLOW},
      {"VT_DATE NaN", VT_DATE, nullptr, std::nan(""), DISP_E_OVERFLOW},
  };
  for (const Case& k : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = k.vt;
    // Reference cases carry a pointer, which may be null; the rest carry a double, used by the
    // VT_DATE overflow cases.
    if (k.vt & VT_BYREF)
      v.byref = k.byref;
    else
      v.dblVal = k.real;
    EXPECT_EQ(Raised([&] { kordal::KordalConvertVariant2Usual(&v, false, false, nullptr); }), k.hr) << k.what;
  }
  VARIANT err;
  VariantInit(&err);
  err.vt = VT_ERROR;
  err.scode = E_ACCESSDENIED;
  // Any VT_ERROR other than DISP_E_PARAMNOTFOUND (an omitted argument, which gives NIL) is raised
  // with its own SCODE.
  EXPECT_EQ(Raised([&] { kordal::KordalConvertVariant2Usual(&err, false, false, nullptr); }), E_ACCESSDENIED);
}

TEST_F(ValueConversion, ByReferenceMode) {
  {
    Var target, store;
    // In by-reference mode with a store, the value goes into the store and the target becomes a
    // reference to the whole store VARIANT.
    kordal::KordalConvertUsual2Variant(Usual("abc"), &target, &store, true, 1);
    EXPECT_EQ(target.v.vt, VT_BYREF | VT_VARIANT);
    EXPECT_EQ(target.v.pvarVal, &store.v);
    ASSERT_EQ(store.v.vt, VT_BSTR);
    EXPECT_EQ(Wide(store.v.bstrVal), u"abc");
  }
  {
    Var target;
    VARIANT store;
    VariantInit(&store);
    // With the mode off but a store given, a string goes into the store's payload and the target
    // references that payload as VT_BYREF|VT_BSTR. The store's type stays VT_EMPTY, so the test
    // frees the BSTR itself and clears the target's type.
    kordal::KordalConvertUsual2Variant(Usual("abc"), &target, &store, false, 1);
    EXPECT_EQ(target.v.vt, VT_BYREF | VT_BSTR);
    EXPECT_EQ(target.v.byref, &store.llVal);
    EXPECT_EQ(store.vt, VT_EMPTY);  // the store keeps its type; its payload is the BSTR
    EXPECT_EQ(Wide(store.bstrVal), u"abc");
    SysFreeString(store.bstrVal);
    target.v.vt = VT_EMPTY;
  }
  {
    Var target, store;
    // An array always takes the VT_BYREF|VT_VARIANT form through the store, even with by-reference
    // mode off.
    kordal::KordalConvertUsual2Variant(Usual(host::Array::Of({1, 2})), &target, &store, false, 1);
    EXPECT_EQ(target.v.vt, VT_BYREF | VT_VARIANT);
    EXPECT_EQ(store.v.vt, VT_ARRAY | VT_VARIANT);
  }
  {
    Var target, store;
    // NIL has no by-reference form. The target is already set to reference the store when the
    // error is raised, hence the reset of its type.
    EXPECT_EQ(Raised([&] { kordal::KordalConvertUsual2Variant(Usual(), &target, &store, true, 1); }),
              DISP_E_BADVARTYPE);
    EXPECT_EQ(target.v.vt, VT_BYREF | VT_VARIANT);
    target.v.vt = VT_EMPTY;
  }
  {
    int x = 0;
    Var target, store;
    // A PTR is passed through as an untyped VT_BYREF holding the same address.
    kordal::KordalConvertUsual2Variant(Usual::Ptr(&x), &target, &store, true, 1);
    EXPECT_EQ(target.v.vt, VT_BYREF);
    EXPECT_EQ(target.v.byref, &x);
  }
}

// The host array of shape dims whose element at (i, j, ...) is i*100 + j*10 + k.
host::Array Grid(const std::vector<size_t>& dims, size_t level = 0, int32_t prefix = 0) {
  // Builds a 1-based nested host array recursively, appending one decimal digit per level. Dims
  // {2,3} give element (2,3) = 23. The codes stay distinct only while every dimension is at most
  // 9.
  host::Array a = host::Array::New(dims[level]);
  for (size_t i = 1; i <= dims[level]; ++i) {
    const int32_t code = prefix * 10 + int32_t(i);
    a.Put(i, level + 1 < dims.size() ? Usual(Grid(dims, level + 1, code)) : Usual(code));
  }
  return a;
}

TEST_F(ValueConversion, ArraysOfTwoAndThreeDimensionsBothWays) {
  for (int32_t lower : {0, 1}) {
    for (const std::vector<size_t>& dims : {std::vector<size_t>{2, 3}, std::vector<size_t>{2, 3, 4}}) {
      SCOPED_TRACE(testing::Message() << "lower bound " << lower << ", rank " << dims.size());
      host::Array grid = Grid(dims);
      Var v;
      // The last argument sets the lower bound of every dimension of the new SAFEARRAY.
      kordal::KordalConvertUsual2Variant(Usual(grid), &v, nullptr, false, lower);
      ASSERT_EQ(v.v.vt, VT_ARRAY | VT_VARIANT);
      SAFEARRAY* psa = v.v.parray;
      ASSERT_EQ(SafeArrayGetDim(psa), dims.size());
      for (UINT k = 1; k <= dims.size(); ++k) {
        LONG lb = -9, ub = -9;
        SafeArrayGetLBound(psa, k, &lb);
        SafeArrayGetUBound(psa, k, &ub);
        EXPECT_EQ(lb, lower);
        EXPECT_EQ(ub - lb + 1, LONG(dims[k - 1]));
      }
      // Element (2, 3[, 4]) sits at those indices shifted by the lower bound.
      std::vector<LONG> idx;
      // Indexes the last element of every dimension. Its code is the dimensions read as digits: 23
      // for {2,3}, 234 for {2,3,4}.
      int32_t code = 0;
      for (size_t k = 0; k < dims.size(); ++k) {
        idx.push_back(LONG(dims[k]) - 1 + lower);
        code = code * 10 + int32_t(dims[k]);
      }
      VARIANT element;
      VariantInit(&element);
      ASSERT_EQ(SafeArrayGetElement(psa, idx.data(), &element), S_OK);
      EXPECT_EQ(element.vt, VT_I4);
      EXPECT_EQ(element.lVal, code);
      int32_t reported = -9;
      // The third argument receives the lower bound found in the SAFEARRAY, so the caller can tell
      // 0-based from 1-based arrays.
      host::Array back = kordal::KordalConvertSafeArray2QuenArray(&v, false, &reported);
      EXPECT_EQ(reported, lower);
      EXPECT_FALSE(back.IsNull());
      // Accepts either equal values or equal printed forms; the recursive check below is the
      // strict one.
      EXPECT_TRUE(Usual(back) == Usual(grid) || host::AsString(Usual(back)) == host::AsString(Usual(grid)));
      // Element by element.
      std::function<void(const host::Array&, const host::Array&)> same = [&](const host::Array& a,
                                                                             const host::Array& b) {
        ASSERT_EQ(a.Len(), b.Len());
        for (size_t i = 1; i <= a.Len(); ++i) {
          if (a.Get(i).IsArray())
            same(a.Get(i).GetArray(), b.Get(i).GetArray());
          else
            EXPECT_TRUE(a.Get(i) == b.Get(i));
        }
      };
      same(back, grid);
    }
  }
}

TEST_F(ValueConversion, EmptyRaggedAndTypedArrays) {
  {
    Var v;
    // An empty host array still gives a one-dimensional SAFEARRAY with zero elements, not a null
    // array.
    kordal::KordalConvertUsual2Variant(Usual(host::Array::New(0)), &v, nullptr, false, 1);
    ASSERT_EQ(v.v.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(SafeArrayGetDim(v.v.parray), 1u);
    EXPECT_EQ(v.v.parray->rgsabound[0].cElements, 0u);
  }
  {
    // {{1,2},{3,4,5}}: 2 by 2, element 5 has no place.
    host::Array ragged = host::Array::Of({Usual(host::Array::Of({1, 2})), Usual(host::Array::Of({3, 4, 5}))});
    Var v;
    // The shape comes from the first elements: 2 by 2. The third element of the second row is out
    // of range, so the conversion raises DISP_E_BADINDEX.
    EXPECT_EQ(Raised([&] { kordal::KordalConvertUsual2Variant(Usual(ragged), &v, nullptr, false, 1); }),
              DISP_E_BADINDEX);
    EXPECT_EQ(v.v.vt, VT_EMPTY);  // the new SAFEARRAY was destroyed, not handed out
  }
  {
    // Deeper than the dimensions found down the first elements.
    host::Array deep = host::Array::Of({1, Usual(host::Array::Of({2, 3}))});
    Var v;
    // The first element 1 is a scalar, so the rank found is 1. The array in second place cannot
    // fit that rank.
    EXPECT_EQ(Raised([&] { kordal::KordalConvertUsual2Variant(Usual(deep), &v, nullptr, false, 1); }), DISP_E_BADINDEX);
  }
  {
    // A typed SAFEARRAY made by a client, lower bound 0.
    SAFEARRAYBOUND b[2] = {{2, 0}, {2, 0}};
    // Fills each element with 10*(i+1) + j + 1 at 0-based (i, j), so (1, 0) holds 21, which the
    // host reads at 1-based (2, 1).
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, b);
    for (LONG i = 0; i < 2; ++i)
      for (LONG j = 0; j < 2; ++j) {
        LONG idx[2] = {i, j};
        LONG value = 10 * (i + 1) + j + 1;
        SafeArrayPutElement(psa, idx, &value);
      }
    Var v;
    v.v.vt = VT_ARRAY | VT_I4;
    v.v.parray = psa;
    int32_t lower = -9;
    host::Array a = kordal::KordalConvertSafeArray2QuenArray(&v, false, &lower);
    EXPECT_EQ(lower, 0);
    ASSERT_EQ(a.Len(), 2u);
    EXPECT_EQ(a.Get({2, 1}).GetLong(), 21);
    EXPECT_EQ(a.Get({1, 2}).GetLong(), 12);
    // A host array into the existing typed array (by reference).
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_ARRAY | VT_I4;
    ref.pparray = &v.v.parray;
    // Writes through the reference into the existing typed array with its own 0-based bounds. Host
    // (2, 1), which holds 9, lands at (1, 0); the test reads it back through psa, the original
    // pointer.
    kordal::KordalConvertQuenArray2SafeArray(
        host::Array::Of({Usual(host::Array::Of({7, 8})), Usual(host::Array::Of({9, 10}))}), &ref, false, 1);
    LONG idx[2] = {1, 0};
    LONG got = 0;
    SafeArrayGetElement(psa, idx, &got);
    EXPECT_EQ(got, 9);
  }
}

TEST_F(ValueConversion, SelfContradictingSafeArraysAreRefusedBeforeReading) {
  struct Case {
    const char* what;
    std::function<void(SAFEARRAY*)> damage;
    HRESULT hr;
  } cases[] = {
      {"element size of another type", [](SAFEARRAY* p) { p->cbElements = 2; }, E_INVALIDARG},
      {"features of another type", [](SAFEARRAY* p) { p->fFeatures &= ~FADF_VARIANT; }, E_INVALIDARG},
      {"no data", [](SAFEARRAY* p) { p->pvData = nullptr; }, E_INVALIDARG},
      {"rank 0", [](SAFEARRAY* p) { p->cDims = 0; }, E_INVALIDARG},
      {"count beyond the limit", [](SAFEARRAY* p) { p->rgsabound[0].cElements = 0x7FFFFFFF; }, E_INVALIDARG},
      {"upper bound beyond LONG", [](SAFEARRAY* p) { p->rgsabound[0].lLbound = 0x7FFFFFFF; }, DISP_E_BADINDEX},
  };
  for (const Case& k : cases) {
    SAFEARRAYBOUND b = {3, 1};
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 1, &b);
    // Keeps the intact header so that it can be restored before SafeArrayDestroy, which would
    // otherwise act on the damaged fields.
    const SAFEARRAY saved = *psa;
    k.damage(psa);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = psa;
    // Both the direct SAFEARRAY entry point and the general VARIANT path must refuse the damaged
    // header with the same HRESULT.
    EXPECT_EQ(Raised([&] { kordal::KordalConvertSafeArray2QuenArray(&v, false, nullptr); }), k.hr) << k.what;
    EXPECT_EQ(Raised([&] { kordal::KordalConvertVariant2Usual(&v, false, false, nullptr); }), k.hr) << k.what;
    *psa = saved;
    SafeArrayDestroy(psa);
  }
  // A VARIANT that names another element type than its array holds.
  SAFEARRAYBOUND b = {2, 1};
  // The array holds VT_I2 while the VARIANT claims VT_BSTR, and the mismatch is refused.
  SAFEARRAY* psa = SafeArrayCreate(VT_I2, 1, &b);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = psa;
  EXPECT_EQ(Raised([&] { kordal::KordalConvertSafeArray2QuenArray(&v, false, nullptr); }), E_INVALIDARG);
  SafeArrayDestroy(psa);
}

TEST_F(ValueConversion, EmptyValuesOfVariantTypes) {
  struct Case {
    int vt;
    Usual expected;
    HRESULT hr;
  } cases[] = {
      {VT_BSTR, Usual(""), S_OK},
      {VT_I2, Usual(0), S_OK},
      {VT_INT, Usual(0), S_OK},
      {VT_I4, Usual(0), S_OK},
      {VT_BOOL, Usual(false), S_OK},
      {VT_R8, Usual(0.0), S_OK},
      {VT_R4, Usual(0.0), S_OK},
      {VT_DISPATCH, Usual(), S_OK},
      {VT_EMPTY, Usual(), S_OK},
      {VT_NULL, Usual(), S_OK},
      {VT_VOID, Usual(), S_OK},
      {VT_VARIANT, Usual(), DISP_E_BADVARTYPE},
      {VT_BYREF | VT_I4, Usual(), DISP_E_BADVARTYPE},
      {VT_DATE, Usual(), DISP_E_BADVARTYPE},
  };
  for (const Case& k : cases) {
    Usual got;
    // Given a VARIANT type number, answers the host value that stands for an empty value of that
    // type. VT_DATE, references and a bare VT_VARIANT have none.
    EXPECT_EQ(Raised([&] { got = kordal::KordalConvertVariant2EmptyUsual(Usual(k.vt)); }), k.hr) << k.vt;
    EXPECT_TRUE(got == k.expected) << k.vt;
  }
  // Given a VARIANT pointer, VT_VARIANT leads to the VARIANT its payload points at.
  VARIANT inner;
  // Given a PTR to a VARIANT instead of a type number, a VT_VARIANT type is followed to the
  // VARIANT that pvarVal points at; its VT_BSTR gives "".
  VariantInit(&inner);
  inner.vt = VT_BSTR;
  VARIANT outer;
  VariantInit(&outer);
  outer.vt = VT_VARIANT;
  outer.pvarVal = &inner;
  Usual got = kordal::KordalConvertVariant2EmptyUsual(Usual::Ptr(&outer));
  EXPECT_TRUE(got == Usual(""));
}

// A foreign COM object that counts its references.
struct CountingObject {
  // The table pointer comes first, so the object's address can serve as an interface pointer. The
  // table lists IUnknown's three slots followed by IDispatch's four, which answer E_NOTIMPL.
  // Release never deletes, since instances live on the stack.
  const void* vtbl;
  // Starts at 1, standing for the reference the VARIANT holds.
  std::atomic<ULONG> refs{1};
  static HRESULT QueryInterface(CountingObject* self, const IID*, void** ppv) {
    *ppv = self;
    self->refs++;
    return S_OK;
  }
  static ULONG AddRef(CountingObject* self) { return ++self->refs; }
  static ULONG Release(CountingObject* self) { return --self->refs; }
  static HRESULT NotImplemented() { return E_NOTIMPL; }
};
const void* kCountingTable[] = {reinterpret_cast<const void*>(&CountingObject::QueryInterface),
                                reinterpret_cast<const void*>(&CountingObject::AddRef),
                                reinterpret_cast<const void*>(&CountingObject::Release),
                                reinterpret_cast<const void*>(&CountingObject::NotImplemented),
                                reinterpret_cast<const void*>(&CountingObject::NotImplemented),
                                reinterpret_cast<const void*>(&CountingObject::NotImplemented),
                                reinterpret_cast<const void*>(&CountingObject::NotImplemented)};

TEST_F(ValueConversion, IncomingInterfacePointersAreCountedOnceEach) {
  for (VARTYPE vt : {VARTYPE(VT_DISPATCH), VARTYPE(VT_UNKNOWN)}) {
    for (bool addRef : {false, true}) {
      SCOPED_TRACE(testing::Message() << "vt " << vt << " add-reference " << addRef);
      CountingObject foreign{kCountingTable};
      VARIANT v;
      VariantInit(&v);
      v.vt = vt;
      v.punkVal = reinterpret_cast<IUnknown*>(&foreign);
      {
        // Without add-reference the wrapper adopts the VARIANT's reference; with it, the wrapper
        // takes one of its own.
        Usual wrapper = kordal::KordalConvertVariant2Usual(&v, false, addRef, nullptr);
        ASSERT_TRUE(wrapper.IsObject());
        EXPECT_TRUE(host::IsInstanceOf(wrapper, host::Sym(vt == VT_DISPATCH ? "IDispatch_" : "IUnknown_")));
        EXPECT_EQ(foreign.refs.load(), addRef ? 2u : 1u);
      }
      // The wrapper went out of scope above; forcing collection runs its finaliser, which releases
      // the pointer.
      host::CollectForced();
      // The wrapper gave back exactly one reference: the one it took, or the VARIANT's.
      EXPECT_EQ(foreign.refs.load(), addRef ? 1u : 0u);
    }
  }
}

// Read by the hook registered below; it is reset after the test so that later conversions get the
// default class.
bool gSubstitute = false;

TEST_F(ValueConversion, SubstituteIDispatchClass) {
  // Declaring the class and registering the hook are process-wide, so they happen once even if the
  // test runs repeatedly.
  static std::once_flag once;
  std::call_once(once, [] {
    host::DeclareClass(host::Sym("MyProxy"), host::Sym("IDispatch_"));
    host::RegisterFunction(host::Sym("KordalSubstituteIDispatchClass"), [](host::Object&, host::Args a) {
      if (!gSubstitute) return Usual();
      // Answering a class symbol replaces the wrapper class; NIL keeps IDispatch_.
      return a.At(0).Is(host::Tag::Ptr) ? Usual(host::Sym("MyProxy")) : Usual();
    });
  });
  for (bool substitute : {true, false}) {
    gSubstitute = substitute;
    CountingObject foreign{kCountingTable};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = reinterpret_cast<IDispatch*>(&foreign);
    Usual proxy = kordal::KordalConvertVariant2Usual(&v, false, true, nullptr);
    // Class names are symbols and come back in upper case.
    EXPECT_EQ(host::Symbol2String(host::ClassName(proxy)), substitute ? "MYPROXY" : "IDISPATCH_");
  }
  gSubstitute = false;
}

TEST_F(ValueConversion, HostObjectsTravelAsInterfacePointers) {
  Served s = Serve("InvokeAccount");
  // A plain host object: the IDispatch of a new ActiveXServer, whose one count is the VARIANT's.
  Usual plain = host::CreateInstance("InvokePlain");
  {
    Var v;
    kordal::KordalConvertUsual2Variant(plain, &v, nullptr, false, 1);
    ASSERT_EQ(v.v.vt, VT_DISPATCH);
    ASSERT_NE(v.v.pdispVal, nullptr);
    // The VARIANT's IDispatch maps back to the very host object it was made for.
    EXPECT_EQ(kordal::AssociateOfPointer(v.v.pdispVal), plain.GetObject());
  }
  // An interface object: its own pointer, no reference added.
  auto* self = static_cast<kordal::IDispatch_*>(kordal::InterfaceObjectOfPointer(s.dispatch));
  VARIANT v;
  VariantInit(&v);
  // An interface object converts to its own pointer rather than to a new server.
  kordal::KordalConvertUsual2Variant(Usual(static_cast<host::Object*>(self)), &v, nullptr, false, 1);
  EXPECT_EQ(v.vt, VT_DISPATCH);
  EXPECT_EQ(v.pdispVal, s.dispatch);
  Unserve(s);
}

}  // namespace
