// Host values to PROPVARIANTs and back: every host type one way, every read type the other way,
// the values of host applications' holder classes, arrays met twice or holding themselves (every
// slot stays valid for PropVariantClear), the nesting limit both ways, malformed vectors, and the
// host functions `Usual2PropVariant`, `PropVariant2Usual` and `ReleasePropVariant`.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <host/builder.h>

#include "storage_test_support.h"

namespace {

using namespace storage_test;
using kordal::PropVariantToUsual;
using kordal::UsualToPropVariant;

// A holder of a value, as the host applications' amount and date classes are. A holder of the
// symbol RAISE raises STG_E_ACCESSDENIED when its `Value` is read.
template <int Kind>
class Holder : public host::Object {
 public:
  // The value the `Value` accessor returns. Setting it to the symbol RAISE makes that accessor
  // raise instead of answering.
  host::Usual value;
};
// Registered as AMOUNTSUBCLASS with ZEBAMOUNT as parent. The refusal test expects
// DISP_E_BADVARTYPE for an instance of it, even though its value is nil, which converts for a real
// ZEBAMOUNT. So holder classes are recognised by their exact name, not by inheritance.
class SubclassOfAmount : public Holder<1> {};

template <int Kind>
void DeclareHolder(std::string_view name) {
  // Kind only makes each Holder a distinct C++ type, so each class name gets its own registration
  // and accessor.
  host::ClassDef<Holder<Kind>>(name).Access("Value", [](Holder<Kind>& h) {
    // The raised value is the HRESULT as an int32. AnErrorRaisedByAHolderIsTheConversionsCode
    // expects the conversion to return that same STG_E_ACCESSDENIED.
    if (h.value.IsSymbol() && h.value.GetSymbol() == host::Sym("RAISE"))
      return host::Raise(host::Usual(static_cast<int32_t>(STG_E_ACCESSDENIED)));
    return h.value;
  });
}

void DeclareHolders() {
  // The static initialiser runs the declarations once per process. Every test can call
  // DeclareHolders in any order without declaring a class twice.
  static const bool declared = [] {
    DeclareHolder<1>("ZEBAMOUNT");
    DeclareHolder<2>("ZEBDATETIME");
    DeclareHolder<3>("ZEBDAYPOSTCNT");
    DeclareHolder<4>("ZEBOTHER");
    host::ClassDef<SubclassOfAmount>("AMOUNTSUBCLASS", "ZEBAMOUNT");
    return true;
  }();
  (void)declared;
}

template <int Kind>
host::Usual NewHolder(const char* cls, const host::Usual& value) {
  host::Usual h = host::CreateInstance(cls);
  // Kind must be the one cls was declared with in DeclareHolders, so ObjectAs finds the matching
  // Holder type.
  host::ObjectAs<Holder<Kind>>(h)->value = value;
  return h;
}

// A PROPVARIANT cleared when it goes.
struct PV {
  PV() { PropVariantInit(&v); }
  // Clearing in the destructor and expecting S_OK means every test also checks that whatever
  // conversion left in the PROPVARIANT, even after a failure, is well formed enough for
  // PropVariantClear.
  ~PV() { EXPECT_EQ(S_OK, PropVariantClear(&v)); }
  PROPVARIANT v;
};

struct WriteCase {
  const char* what;
  // A factory rather than a value, so each holder object is created inside the loop, after
  // DeclareHolders has run.
  std::function<host::Usual()> value;
  VARTYPE vt;
  std::function<bool(const PROPVARIANT&)> payload;
};

// The length comes from SysStringLen rather than the terminating NUL, so embedded NULs survive the
// comparison.
std::u16string BstrText(BSTR b) { return std::u16string(b, SysStringLen(b)); }

TEST(PropVariantConversion, EveryHostTypeIsWrittenByTheTable) {
  DeclareHolders();
  // Host day numbers map to OLE dates with day 2415019 as 0.0. Date(2415021) gives 2415021 -
  // 2415019 = 2.0, and Date(2415000) gives -19.0. Nil is written as a VT_FILETIME of zero, the
  // library's nil marker. True is written as -1.
  const WriteCase cases[] = {
      {"string", [] { return host::Usual("abc"); }, VT_BSTR,
       [](const PROPVARIANT& p) { return BstrText(p.bstrVal) == u"abc"; }},
      {"empty string", [] { return host::Usual(""); }, VT_BSTR,
       [](const PROPVARIANT& p) { return p.bstrVal != nullptr && SysStringLen(p.bstrVal) == 0; }},
      {"string with a NUL and a code-page letter", [] { return host::Usual::Bytes("a\0\xE9", 3); }, VT_BSTR,
       [](const PROPVARIANT& p) { return BstrText(p.bstrVal) == std::u16string(u"a\0\u00e9", 3); }},
      {"long", [] { return host::Usual(-7); }, VT_I4, [](const PROPVARIANT& p) { return p.lVal == -7; }},
      {"float", [] { return host::Usual(2.5); }, VT_R8, [](const PROPVARIANT& p) { return p.dblVal == 2.5; }},
      {"date 2415021", [] { return host::Usual::Date(2415021); }, VT_DATE,
       [](const PROPVARIANT& p) { return p.date == 2.0; }},
      {"date before 1899", [] { return host::Usual::Date(2415000); }, VT_DATE,
       [](const PROPVARIANT& p) { return p.date == -19.0; }},
      {"true", [] { return host::Usual(true); }, VT_BOOL, [](const PROPVARIANT& p) { return p.boolVal == -1; }},
      {"false", [] { return host::Usual(false); }, VT_BOOL, [](const PROPVARIANT& p) { return p.boolVal == 0; }},
      {"nil", [] { return host::Usual(); }, VT_FILETIME,
       [](const PROPVARIANT& p) { return p.filetime.dwLowDateTime == 0 && p.filetime.dwHighDateTime == 0; }},
      {"empty array", [] { return Arr({}); }, kordal::kVariantVector,
       [](const PROPVARIANT& p) { return p.capropvar.cElems == 0; }},
      {"array {1, \"a\", {2}}",
       [] {
         // The inner array becomes a nested vector of PROPVARIANTs, not a flattened element.
         return Arr({1, "a", Arr({2})});
       },
       kordal::kVariantVector,
       [](const PROPVARIANT& p) {
         // The count is checked first, so the element reads after it stay within the vector.
         if (p.capropvar.cElems != 3) return false;
         const PROPVARIANT* e = p.capropvar.pElems;
         return e[0].vt == VT_I4 && e[0].lVal == 1 && e[1].vt == VT_BSTR && BstrText(e[1].bstrVal) == u"a" &&
                e[2].vt == kordal::kVariantVector && e[2].capropvar.cElems == 1 &&
                e[2].capropvar.pElems[0].vt == VT_I4 && e[2].capropvar.pElems[0].lVal == 2;
       }},
      {"amount holder", [] { return NewHolder<1>("ZEBAMOUNT", 12.25); }, VT_R8,
       [](const PROPVARIANT& p) { return p.dblVal == 12.25; }},
      {"date-time holder", [] { return NewHolder<2>("ZEBDATETIME", host::Usual::Date(2415020)); }, VT_DATE,
       [](const PROPVARIANT& p) { return p.date == 1.0; }},
      {"day-post-count holder of an array", [] { return NewHolder<3>("ZEBDAYPOSTCNT", Arr({true})); },
       kordal::kVariantVector,
       [](const PROPVARIANT& p) { return p.capropvar.cElems == 1 && p.capropvar.pElems[0].vt == VT_BOOL; }},
      {"holder holding a holder", [] { return NewHolder<1>("ZEBAMOUNT", NewHolder<2>("ZEBDATETIME", 5)); }, VT_I4,
       [](const PROPVARIANT& p) { return p.lVal == 5; }},
  };
  for (const WriteCase& c : cases) {
    PV pv;
    // ASSERT leaves the test at the first case that fails to convert; pv's destructor still clears
    // what was written.
    ASSERT_EQ(S_OK, UsualToPropVariant(c.value(), &pv.v, nullptr)) << c.what;
    EXPECT_EQ(c.vt, pv.v.vt) << c.what;
    EXPECT_TRUE(c.payload(pv.v)) << c.what;
  }
}

TEST(PropVariantConversion, ValuesWithoutARuleAreRefusedWithBadVarType) {
  DeclareHolders();
  // Only its address is used, as the pointer value.
  static int anything = 0;
  // Every host numeric type other than long and float is refused, as are other objects and
  // symbols. So is a refused value nested after a convertible element or inside a holder.
  const std::pair<const char*, std::function<host::Usual()>> cases[] = {
      {"symbol", [] { return host::Usual(host::Sym("ABC")); }},
      {"pointer", [] { return host::Usual::Ptr(&anything); }},
      {"code block", [] { return host::MakeBlock([](host::Args) { return host::Usual(); }); }},
      {"other object", [] { return NewCollection(); }},
      {"holder of a class not named", [] { return NewHolder<4>("ZEBOTHER", 1); }},
      {"subclass of a holder class", [] { return host::CreateInstance("AMOUNTSUBCLASS"); }},
      {"BYTE", [] { return host::Usual::Byte(1); }},
      {"SHORT", [] { return host::Usual::Short(1); }},
      {"WORD", [] { return host::Usual::Word(1); }},
      {"DWORD", [] { return host::Usual::DWord(1); }},
      {"REAL4", [] { return host::Usual::Real4(1.0f); }},
      {"REAL8", [] { return host::Usual::Real8(1.0); }},
      {"PSZ", [] { return host::Usual::Psz("x"); }},
      {"array holding a symbol after a string",
       [] {
         return Arr({"ok", host::Usual(host::Sym("NO"))});
       }},
      {"holder of a symbol", [] { return NewHolder<1>("ZEBAMOUNT", host::Usual(host::Sym("NO"))); }},
  };
  for (const auto& [what, value] : cases) {
    PV pv;
    // pv is still cleared afterwards, so a refused conversion must leave its output clearable.
    EXPECT_EQ(DISP_E_BADVARTYPE, UsualToPropVariant(value(), &pv.v, nullptr)) << what;
  }
  // The raising form hands the code to the handler.
  HandlerRecorder handler;
  PV pv;
  // Usual2PropVariant is the raising form: it answers false and hands the HRESULT to the installed
  // handler, where HandlerRecorder captures it.
  EXPECT_FALSE(kordal::Usual2PropVariant(host::Usual(host::Sym("ABC")), &pv.v, nullptr));
  ASSERT_EQ(1u, handler.raised.size());
  EXPECT_EQ(DISP_E_BADVARTYPE, handler.Code(0));
}

TEST(PropVariantConversion, AnErrorRaisedByAHolderIsTheConversionsCode) {
  DeclareHolders();
  // Reading this holder's Value raises, so its conversion fails with the raised code.
  const host::Usual raising = NewHolder<1>("ZEBAMOUNT", host::Usual(host::Sym("RAISE")));
  PV pv;
  EXPECT_EQ(STG_E_ACCESSDENIED, UsualToPropVariant(raising, &pv.v, nullptr));
  // Inside an array, the slots before it keep their values and the rest stay nil markers.
  PV inArray;
  // The 3 in slot 2 is never converted to VT_I4: conversion stops at the raising element.
  EXPECT_EQ(STG_E_ACCESSDENIED, UsualToPropVariant(Arr({"kept", raising, 3}), &inArray.v, nullptr));
  ASSERT_EQ(kordal::kVariantVector, inArray.v.vt);
  ASSERT_EQ(3u, inArray.v.capropvar.cElems);
  EXPECT_EQ(VT_BSTR, inArray.v.capropvar.pElems[0].vt);
  EXPECT_EQ(VT_FILETIME, inArray.v.capropvar.pElems[1].vt);
  EXPECT_EQ(VT_FILETIME, inArray.v.capropvar.pElems[2].vt);
}

// expected is compared with SameValue. hr distinguishes a type not read (S_FALSE) from a malformed
// one (STG_E_INVALIDPARAMETER).
struct ReadCase {
  const char* what;
  std::function<void(PROPVARIANT*)> fill;
  HRESULT hr;
  host::Usual expected;
};

TEST(PropVariantConversion, EveryTypeIsReadByTheTable) {
  // Backing storage for the vector cases. Their PROPVARIANTs point into these static arrays and
  // are never passed to PropVariantClear.
  static const LONG longs[] = {4, -5};
  static const SHORT shorts[] = {-2};
  static const double doubles[] = {0.5, 3.0};
  static const DATE dates[] = {2.75};
  // Read back as false, true, true: 1 counts as true just as -1 does.
  static const VARIANT_BOOL bools[] = {0, 1, -1};
  static const UCHAR bytes[] = {200};
  static const ULONG dwords[] = {0xFFFFFFFFu};
  const ReadCase cases[] = {
      {"VT_FILETIME",
       [](PROPVARIANT* p) {
         p->vt = VT_FILETIME;
         // A nonzero time still reads as nil, not only the all-zero marker that is written.
         p->filetime.dwLowDateTime = 77;
       },
       S_OK, host::Usual()},
      {"VT_NULL", [](PROPVARIANT* p) { p->vt = VT_NULL; }, S_OK, host::Usual()},
      {"VT_BOOL -1",
       [](PROPVARIANT* p) {
         p->vt = VT_BOOL;
         p->boolVal = -1;
       },
       S_OK, host::Usual(true)},
      {"VT_BOOL 1 (another writer's true)",
       [](PROPVARIANT* p) {
         p->vt = VT_BOOL;
         p->boolVal = 1;
       },
       S_OK, host::Usual(true)},
      {"VT_BOOL 0",
       [](PROPVARIANT* p) {
         p->vt = VT_BOOL;
         p->boolVal = 0;
       },
       S_OK, host::Usual(false)},
      {"VT_BSTR with a NUL",
       [](PROPVARIANT* p) {
         p->vt = VT_BSTR;
         // Length 3 keeps the embedded NUL. U+00E9 comes back as the single byte E9, and x as 78.
         p->bstrVal = SysAllocStringLen(u"x\0\u00e9", 3);
       },
       S_OK, host::Usual::Bytes("x\0\xE9", 3)},
      {"VT_BSTR null", [](PROPVARIANT* p) { p->vt = VT_BSTR; }, S_OK, host::Usual("")},
      {"VT_DATE 2.75",
       [](PROPVARIANT* p) {
         p->vt = VT_DATE;
         // The integer part 2 added to 2415019 gives 2415021. The .75 time of day is dropped.
         p->date = 2.75;
       },
       S_OK, host::Usual::Date(2415021)},
      {"VT_DATE -1.25 (a day before the base, by its integer part)",
       [](PROPVARIANT* p) {
         p->vt = VT_DATE;
         // The integer part of -1.25 is -1, so the day is 2415019 - 1 = 2415018, not the 2415017
         // that rounding down to -2 would give.
         p->date = -1.25;
       },
       S_OK, host::Usual::Date(2415018)},
      {"VT_DATE not a number",
       [](PROPVARIANT* p) {
         p->vt = VT_DATE;
         // A NaN date has no day number. It reads as S_FALSE and nil, overwriting "not written".
         p->date = std::nan("");
       },
       S_FALSE, host::Usual()},
      {"VT_DATE beyond every day number",
       [](PROPVARIANT* p) {
         p->vt = VT_DATE;
         p->date = 1e300;
       },
       S_FALSE, host::Usual()},
      {"VT_I1 -1",
       [](PROPVARIANT* p) {
         p->vt = VT_I1;
         // The signed -1 is read as an unsigned byte: 256 - 1 = 255.
         p->cVal = -1;
       },
       S_OK, host::Usual::Byte(255)},
      {"VT_UI1",
       [](PROPVARIANT* p) {
         p->vt = VT_UI1;
         p->bVal = 200;
       },
       S_OK, host::Usual::Byte(200)},
      {"VT_I2",
       [](PROPVARIANT* p) {
         p->vt = VT_I2;
         p->iVal = -300;
       },
       S_OK, host::Usual::Short(-300)},
      {"VT_UI2",
       [](PROPVARIANT* p) {
         p->vt = VT_UI2;
         p->uiVal = 65535;
       },
       S_OK, host::Usual::Word(65535)},
      {"VT_I4",
       [](PROPVARIANT* p) {
         p->vt = VT_I4;
         p->lVal = -70000;
       },
       S_OK, host::Usual(-70000)},
      {"VT_UI4",
       [](PROPVARIANT* p) {
         p->vt = VT_UI4;
         // Kept unsigned as a DWORD rather than turned into a negative long.
         p->ulVal = 0xFFFFFFFFu;
       },
       S_OK, host::Usual::DWord(0xFFFFFFFFu)},
      {"VT_R4",
       [](PROPVARIANT* p) {
         p->vt = VT_R4;
         // Read as a host float, widened from single to double precision.
         p->fltVal = 1.5f;
       },
       S_OK, host::Usual(1.5)},
      {"VT_R8",
       [](PROPVARIANT* p) {
         p->vt = VT_R8;
         p->dblVal = -0.125;
       },
       S_OK, host::Usual(-0.125)},
      {"VT_EMPTY", [](PROPVARIANT* p) { p->vt = VT_EMPTY; }, S_FALSE, host::Usual()},
      {"VT_CY",
       [](PROPVARIANT* p) {
         p->vt = VT_CY;
         // Currency has no rule: S_FALSE and nil rather than a number.
         p->hVal.QuadPart = 10000;
       },
       S_FALSE, host::Usual()},
      {"VT_LPSTR", [](PROPVARIANT* p) { p->vt = VT_LPSTR; }, S_FALSE, host::Usual()},
      {"VT_I4 by reference is not read as a number",
       [](PROPVARIANT* p) {
         // The pointer is null, so this case passes only if the reference bit stops the read
         // before plVal is followed.
         p->vt = VT_I4 | VT_BYREF;
         p->plVal = nullptr;
       },
       S_FALSE, host::Usual()},
      {"VT_STORAGE null", [](PROPVARIANT* p) { p->vt = VT_STORAGE; }, S_OK, host::Usual()},
      {"vector of VT_I4",
       [](PROPVARIANT* p) {
         // Each vector of plain values becomes a host array whose elements map as the single
         // values above do.
         p->vt = VT_VECTOR | VT_I4;
         p->cal.cElems = 2;
         p->cal.pElems = const_cast<LONG*>(longs);
       },
       S_OK, Arr({4, -5})},
      {"vector of VT_I2",
       [](PROPVARIANT* p) {
         p->vt = VT_VECTOR | VT_I2;
         p->cai.cElems = 1;
         p->cai.pElems = const_cast<SHORT*>(shorts);
       },
       S_OK, Arr({host::Usual::Short(-2)})},
      {"vector of VT_R8",
       [](PROPVARIANT* p) {
         p->vt = VT_VECTOR | VT_R8;
         p->cadbl.cElems = 2;
         p->cadbl.pElems = const_cast<double*>(doubles);
       },
       S_OK, Arr({0.5, 3.0})},
      {"vector of VT_DATE",
       [](PROPVARIANT* p) {
         p->vt = VT_VECTOR | VT_DATE;
         p->cadate.cElems = 1;
         p->cadate.pElems = const_cast<DATE*>(dates);
       },
       S_OK, Arr({host::Usual::Date(2415021)})},
      {"vector of VT_BOOL",
       [](PROPVARIANT* p) {
         p->vt = VT_VECTOR | VT_BOOL;
         p->cabool.cElems = 3;
         p->cabool.pElems = const_cast<VARIANT_BOOL*>(bools);
       },
       S_OK, Arr({false, true, true})},
      {"vector of VT_UI1",
       [](PROPVARIANT* p) {
         p->vt = VT_VECTOR | VT_UI1;
         p->caub.cElems = 1;
         p->caub.pElems = const_cast<UCHAR*>(bytes);
       },
       S_OK, Arr({host::Usual::Byte(200)})},
      {"vector of VT_UI4",
       [](PROPVARIANT* p) {
         p->vt = VT_VECTOR | VT_UI4;
         p->caul.cElems = 1;
         p->caul.pElems = const_cast<ULONG*>(dwords);
       },
       S_OK, Arr({host::Usual::DWord(0xFFFFFFFFu)})},
      {"empty vector of VT_I4", [](PROPVARIANT* p) { p->vt = VT_VECTOR | VT_I4; }, S_OK, Arr({})},
      {"vector of VT_CY", [](PROPVARIANT* p) { p->vt = VT_VECTOR | VT_CY; }, S_FALSE, host::Usual()},
      {"vector of VT_I4 with a count and no elements",
       [](PROPVARIANT* p) {
         p->vt = VT_VECTOR | VT_I4;
         // pElems is still null from PropVariantInit while the count claims elements. The read
         // must refuse this with STG_E_INVALIDPARAMETER.
         p->cal.cElems = 0x7FFFFFFF;
       },
       STG_E_INVALIDPARAMETER, host::Usual()},
      {"vector of VARIANTs with a count and no elements",
       [](PROPVARIANT* p) {
         p->vt = kordal::kVariantVector;
         // The same check holds for a vector of PROPVARIANTs with no element block.
         p->capropvar.cElems = 3;
       },
       STG_E_INVALIDPARAMETER, host::Usual()},
  };
  for (const ReadCase& c : cases) {
    PROPVARIANT p;
    PropVariantInit(&p);
    c.fill(&p);
    // The preset shows whether a case that fails still overwrites the output: every failing case
    // expects nil.
    host::Usual value = host::Usual("not written");
    EXPECT_EQ(c.hr, PropVariantToUsual(p, &value)) << c.what;
    EXPECT_TRUE(SameValue(c.expected, value)) << c.what << ": read " << host::AsString(value);
    // Only the BSTR cases allocate. The vector cases point into the static arrays, so p is not
    // cleared.
    if (p.vt == VT_BSTR) SysFreeString(p.bstrVal);
  }
}

TEST(PropVariantConversion, EveryWrittenTypeReadsBackAsItWas) {
  // Covers both int32 extremes, written as -2147483647 - 1 because 2147483648 does not fit an int.
  // It also covers dates on both sides of day 2415019, embedded NULs, nil and nested arrays.
  const host::Usual values[] = {
      "text",
      host::Usual::Bytes("\xE9\0z", 3),
      0,
      -2147483647 - 1,
      2147483647,
      1.0e-300,
      -3.5,
      host::Usual::Date(2415019),
      host::Usual::Date(2460000),
      host::Usual::Date(2400000),
      true,
      false,
      host::Usual(),
      Arr({}),
      Arr({1, "a", Arr({2})}),
      Arr({Arr({Arr({host::Usual()})}), host::Usual::Date(2415021), false}),
  };
  for (const host::Usual& v : values) {
    PV pv;
    ASSERT_EQ(S_OK, UsualToPropVariant(v, &pv.v, nullptr)) << host::AsString(v);
    host::Usual back;
    EXPECT_EQ(S_OK, PropVariantToUsual(pv.v, &back)) << host::AsString(v);
    // A value written and read back must compare equal to the original.
    EXPECT_TRUE(SameValue(v, back)) << host::AsString(v) << " came back as " << host::AsString(back);
  }
}

// ---- arrays met twice, arrays holding themselves, nesting -----------------------------------

// Every PROPVARIANT under p (p included) has a type this library writes; counts the nil markers.
bool AllSlotsValid(const PROPVARIANT& p, size_t* nils) {
  // Only the types the writer produces are accepted. Any other vt means a slot was left
  // uninitialised or with a foreign type.
  switch (p.vt) {
    case VT_FILETIME:
      ++*nils;
      return p.filetime.dwLowDateTime == 0 && p.filetime.dwHighDateTime == 0;
    case VT_I4:
    case VT_R8:
    case VT_DATE:
    case VT_BOOL:
    case VT_BSTR:
      return true;
    case kordal::kVariantVector:
      for (ULONG i = 0; i < p.capropvar.cElems; ++i)
        if (!AllSlotsValid(p.capropvar.pElems[i], nils)) return false;
      // A non-empty vector must have an element block, or PropVariantClear would be handed a count
      // with nothing behind it.
      return p.capropvar.cElems == 0 || p.capropvar.pElems != nullptr;
    default:
      return false;
  }
}

TEST(PropVariantConversion, AnArrayMetASecondTimeBecomesAVectorOfNilMarkers) {
  host::Array shared = host::Array::Of({1, "two", 3.0});
  host::Array self = host::Array::Of({"first", 2});
  // self becomes {"first", 2, self}: three elements, the third being the array itself.
  self.Append(host::Usual(self));  // holds itself
  host::Array outer = host::Array::Of({host::Usual(shared), host::Usual(shared)});
  struct Case {
    const char* what;
    host::Usual value;
    // path of the slot that is the repeat, and its length
    std::vector<size_t> repeat;
    ULONG repeatLength;
  } const cases[] = {
      {"the same array twice side by side", host::Usual(outer), {1}, 3},
      {"an array holding itself", host::Usual(self), {2}, 3},
  };
  // The first time an array is met it converts normally. The second time, including self's own
  // third slot, it becomes a vector of nil markers as long as the array: 3 for both shared and
  // self.
  for (const Case& c : cases) {
    PV pv;
    ASSERT_EQ(S_OK, UsualToPropVariant(c.value, &pv.v, nullptr)) << c.what;
    size_t nils = 0;
    EXPECT_TRUE(AllSlotsValid(pv.v, &nils)) << c.what;
    const PROPVARIANT* slot = &pv.v;
    // Each index in the path steps one level down into capropvar.pElems.
    for (size_t i : c.repeat) slot = &slot->capropvar.pElems[i];
    ASSERT_EQ(kordal::kVariantVector, slot->vt) << c.what;
    ASSERT_EQ(c.repeatLength, slot->capropvar.cElems) << c.what;
    for (ULONG i = 0; i < slot->capropvar.cElems; ++i)
      EXPECT_EQ(VT_FILETIME, slot->capropvar.pElems[i].vt) << c.what << " slot " << i;
    // The nil count equals the repeat's length, so no nil markers appear anywhere else in the
    // result.
    EXPECT_EQ(c.repeatLength, nils) << c.what;
  }
  // Index 3 is the slot holding self, so host::Array positions start at 1 here. Replacing it
  // breaks the reference loop.
  self.Put(3, host::Usual());  // ends the cycle
}

TEST(PropVariantConversion, AVisitedListGivenByTheCallerIsHonoured) {
  host::Array seen = host::Array::Of({7});
  // The caller's visited list already holds seen, so even the top-level array counts as met. Its
  // one element 7 comes out as a nil marker.
  kordal::VisitedArrays visited{seen.Rep()};
  PV pv;
  ASSERT_EQ(S_OK, UsualToPropVariant(host::Usual(seen), &pv.v, &visited));
  ASSERT_EQ(1u, pv.v.capropvar.cElems);
  EXPECT_EQ(VT_FILETIME, pv.v.capropvar.pElems[0].vt);
}

host::Usual Nested(size_t depth) {
  host::Usual v = 1;
  // Each pass wraps the previous value in a one-element array. Depth 0 is the plain 1.
  for (size_t i = 0; i < depth; ++i) v = Arr({v});
  return v;
}

// A vector of VARIANTs nested depth deep around one VT_I4 (freed by FreeNested).
PROPVARIANT NestedVector(size_t depth) {
  PROPVARIANT p;
  PropVariantInit(&p);
  p.vt = VT_I4;
  p.lVal = 1;
  // Built from the inside out. Each level copies the current value into a new CoTaskMemAlloc
  // block, then resets p to a one-element vector pointing at it.
  for (size_t i = 0; i < depth; ++i) {
    auto* inner = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
    *inner = p;
    PropVariantInit(&p);
    p.vt = kordal::kVariantVector;
    p.capropvar.cElems = 1;
    p.capropvar.pElems = inner;
  }
  return p;
}

TEST(PropVariantConversion, NestingStopsAtTheLimitBothWays) {
  const struct {
    size_t depth;
    // Going one level past kMaxPropVariantNesting fails both ways, with different codes for
    // writing and reading.
    HRESULT write, read;
  } cases[] = {
      {1, S_OK, S_OK},
      {kordal::kMaxPropVariantNesting, S_OK, S_OK},
      {kordal::kMaxPropVariantNesting + 1, DISP_E_BADVARTYPE, STG_E_INVALIDPARAMETER},
      {1000, DISP_E_BADVARTYPE, STG_E_INVALIDPARAMETER},
  };
  for (const auto& c : cases) {
    PV written;
    // A refused write still leaves written clearable by its destructor.
    EXPECT_EQ(c.write, UsualToPropVariant(Nested(c.depth), &written.v, nullptr)) << c.depth;
    PV read;
    read.v = NestedVector(c.depth);
    host::Usual value;
    EXPECT_EQ(c.read, PropVariantToUsual(read.v, &value)) << c.depth;
    // A successful read must rebuild exactly Nested(depth); a refused one must not.
    EXPECT_EQ(SUCCEEDED(c.read), SameValue(Nested(c.depth), value)) << c.depth;
    if (c.depth > 64) {
      // Deeper than PropVariantClear follows: taken apart by hand.
      PROPVARIANT* p = &read.v;
      std::vector<PROPVARIANT*> blocks;
      // Blocks are collected from the top down and freed after the walk, so no freed block is
      // read. The innermost VT_I4 owns nothing, and re-initialising read.v leaves its destructor
      // an empty value.
      while (p->vt == kordal::kVariantVector) {
        blocks.push_back(p->capropvar.pElems);
        p = p->capropvar.pElems;
      }
      for (PROPVARIANT* b : blocks) CoTaskMemFree(b);
      PropVariantInit(&read.v);
    }
  }
}

// ---- host functions ----------------------------------------------------------------------------

TEST(PropVariantConversion, HostFunctionsConvertIntoAMemAllocBlockAndReleaseIt) {
  // The conversion target is a host-allocated block, passed to the host function as a pointer.
  auto* block = static_cast<PROPVARIANT*>(host::MemAlloc(sizeof(PROPVARIANT)));
  ASSERT_NE(nullptr, block);
  host::Array inner = host::Array::Of({"x"});
  host::Usual visited;
  // inner appears twice, so the second copy is written as a vector of one nil marker, as slot 1
  // shows below.
  host::Usual args[] = {Arr({host::Usual(inner), host::Usual(inner), 5}), host::Usual::Ptr(block),
                        host::Usual::Ref(visited)};
  EXPECT_TRUE(host::CallFunction(host::Sym("Usual2PropVariant"), host::Args(args, 3)).GetLogic());
  ASSERT_EQ(kordal::kVariantVector, block->vt);
  ASSERT_EQ(3u, block->capropvar.cElems);
  EXPECT_EQ(VT_FILETIME, block->capropvar.pElems[1].capropvar.pElems[0].vt);
  // The visited list holds both arrays met.
  ASSERT_TRUE(visited.IsArray());
  // Two arrays were met, the outer one and inner, and the caller's visited variable receives both.
  EXPECT_EQ(2u, visited.GetArray().Len());
  EXPECT_NE(0u, visited.GetArray().Scan([&](const host::Usual& e) { return e.IsArray() && e.GetArray() == inner; }));

  host::Usual back;
  host::Usual readArgs[] = {host::Usual::Ptr(block), host::Usual::Ref(back)};
  EXPECT_TRUE(host::CallFunction(host::Sym("PropVariant2Usual"), host::Args(readArgs, 2)).GetLogic());
  // Reading back gives {{"x"}, {nil}, 5}: the repeated array does not come back as a copy of
  // inner.
  EXPECT_TRUE(SameValue(Arr({Arr({"x"}), Arr({host::Usual()}), 5}), back));

  host::Usual releaseArgs[] = {host::Usual::Ptr(block)};
  // ReleasePropVariant frees what Usual2PropVariant put into the block.
  host::CallFunction(host::Sym("ReleasePropVariant"), host::Args(releaseArgs, 1));  // ASan sees a leak otherwise

  // A type it does not convert answers false and leaves nil.
  PROPVARIANT cy;
  PropVariantInit(&cy);
  cy.vt = VT_CY;
  host::Usual none = 1;
  host::Usual cyArgs[] = {host::Usual::Ptr(&cy), host::Usual::Ref(none)};
  // A type with no rule makes PropVariant2Usual answer false and set its by-reference output to
  // nil, replacing the 1.
  EXPECT_FALSE(host::CallFunction(host::Sym("PropVariant2Usual"), host::Args(cyArgs, 2)).GetLogic());
  EXPECT_TRUE(none.IsNil());
}

TEST(PropVariantConversion, HostFunctionsRaiseWhatTheyCannotDo) {
  HandlerRecorder handler;
  PROPVARIANT p;
  PropVariantInit(&p);
  host::Usual visited;
  host::Usual args[] = {host::Usual(host::Sym("X")), host::Usual::Ptr(&p), host::Usual::Ref(visited)};
  // The symbol has no rule, so the raising form answers false and the handler records
  // DISP_E_BADVARTYPE.
  EXPECT_FALSE(host::CallFunction(host::Sym("Usual2PropVariant"), host::Args(args, 3)).GetLogic());
  PROPVARIANT bad;
  PropVariantInit(&bad);
  bad.vt = kordal::kVariantVector;
  // The count claims two elements with no element block, so the read raises
  // STG_E_INVALIDPARAMETER.
  bad.capropvar.cElems = 2;
  host::Usual out;
  host::Usual readArgs[] = {host::Usual::Ptr(&bad), host::Usual::Ref(out)};
  EXPECT_FALSE(host::CallFunction(host::Sym("PropVariant2Usual"), host::Args(readArgs, 2)).GetLogic());
  // Both failures reached the handler in call order: the write's code first, then the read's.
  ASSERT_EQ(2u, handler.raised.size());
  EXPECT_EQ(DISP_E_BADVARTYPE, handler.Code(0));
  EXPECT_EQ(STG_E_INVALIDPARAMETER, handler.Code(1));
  // The failed write must leave p clearable.
  EXPECT_EQ(S_OK, PropVariantClear(&p));
}

}  // namespace
