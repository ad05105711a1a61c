// Property sets: every supported type written and read back through a reopened image, nested
// vectors of PROPVARIANTs, named properties with the dictionary and code page, VT_STORAGE and
// VT_STREAM values in non-simple sets, the set-level calls, the PROPVARIANT helpers and the
// FMTID name mapping.
#include <cmath>
#include <functional>

#include "storage_test_util.h"

using namespace storage_test;

namespace {

// The default FMTID for SetFile and Reopened.
const FMTID kZeb = {0x54003239, 0xF6D9, 0x11D0, {0x8F, 0x3B, 0x00, 0x80, 0xC8, 0x3B, 0xB3, 0xE9}};

// The spec keeps the pointer, not a copy, so the string must outlive every call that uses the
// spec.
PROPSPEC Named(const char16_t* n) {
  PROPSPEC s;
  s.ulKind = PRSPEC_LPWSTR;
  s.lpwstr = const_cast<LPOLESTR>(n);
  return s;
}
PROPSPEC Id(PROPID id) {
  PROPSPEC s;
  s.ulKind = PRSPEC_PROPID;
  s.propid = id;
  return s;
}

// Compares two PROPVARIANTs deeply by type, recursing into vectors of variants; a type with no
// case fails the test instead of passing unchecked.
bool Same(const PROPVARIANT& a, const PROPVARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt == (VT_VECTOR | VT_VARIANT)) {
    if (a.capropvar.cElems != b.capropvar.cElems) return false;
    for (ULONG i = 0; i < a.capropvar.cElems; ++i)
      if (!Same(a.capropvar.pElems[i], b.capropvar.pElems[i])) return false;
    return true;
  }
  // Scalars compare the union's raw bits at the type's width, so floats compare bit for bit and a
  // VT_BOOL true must come back with exactly the bits written.
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_I1:
    case VT_UI1:
      return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return a.uiVal == b.uiVal;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_ERROR:
      return a.ulVal == b.ulVal;
    case VT_R8:
    case VT_DATE:
    case VT_FILETIME:
    case VT_I8:
    case VT_CY:
      return a.uhVal.QuadPart == b.uhVal.QuadPart;
    // Compared by length and bytes, two per character, so an embedded NUL counts.
    case VT_BSTR:
      return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
             std::memcmp(a.bstrVal, b.bstrVal, SysStringLen(a.bstrVal) * 2) == 0;
    case VT_LPSTR:
      return std::strcmp(a.pszVal, b.pszVal) == 0;
    case VT_LPWSTR:
      return std::u16string(a.pwszVal) == std::u16string(b.pwszVal);
    case VT_CLSID:
      return *a.puuid == *b.puuid;
    case VT_BLOB:
      return a.blob.cbSize == b.blob.cbSize && std::memcmp(a.blob.pBlobData, b.blob.pBlobData, a.blob.cbSize) == 0;
    case VT_VECTOR | VT_I2:
      // cElems * 2 because each VT_I2 element is two bytes.
      return a.cai.cElems == b.cai.cElems && std::memcmp(a.cai.pElems, b.cai.pElems, a.cai.cElems * 2) == 0;
    case VT_VECTOR | VT_LPSTR:
      if (a.calpstr.cElems != b.calpstr.cElems) return false;
      for (ULONG i = 0; i < a.calpstr.cElems; ++i)
        if (std::strcmp(a.calpstr.pElems[i], b.calpstr.pElems[i])) return false;
      return true;
    // Listed types only; a type with no comparison is reported as a failure.
    default:
      ADD_FAILURE() << "no comparison for type " << a.vt;
      return false;
  }
}

// Each instance is a new image holding one created set; members are initialized in declaration
// order, so f exists before the constructor body queries it.
struct SetFile {
  MemFile f = MemFile::Create();
  Ptr<IPropertySetStorage> pss;
  Ptr<IPropertyStorage> ps;
  explicit SetFile(DWORD flags = PROPSETFLAG_NONSIMPLE, const FMTID& fmtid = kZeb) {
    EXPECT_EQ(S_OK, f.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
    EXPECT_EQ(S_OK, pss->Create(fmtid, nullptr, flags, kCreate, ps.out()));
  }
};

// Opens the set again from a copy of the image, as another process would.
struct Reopened {
  MemFile f;
  Ptr<IPropertySetStorage> pss;
  Ptr<IPropertyStorage> ps;
  // Read-write, so tests can also write through the reopened set.
  Reopened(const Bytes& image, const FMTID& fmtid = kZeb) : f(MemFile::Open(image)) {
    EXPECT_EQ(S_OK, f.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
    EXPECT_EQ(S_OK, pss->Open(fmtid, kRW, ps.out()));
  }
};

TEST(PropertySet, EveryTypeRoundTrips) {
  // Static so the capture-less lambdas below can point at them, and they outlive the writes.
  static char16_t wide[] = u"wide \u00e9\u4e2d";
  static char ansi[] = "ansi text";
  static CLSID clsid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  static BYTE blob[] = {1, 2, 3, 4, 5};
  static SHORT shorts[] = {1, -2, 3};
  static LPSTR strs[] = {ansi, const_cast<LPSTR>("x"), const_cast<LPSTR>("")};
  std::vector<std::pair<const char*, std::function<void(PROPVARIANT*)>>> cases = {
      {"VT_EMPTY", [](PROPVARIANT* v) { v->vt = VT_EMPTY; }},
      {"VT_NULL", [](PROPVARIANT* v) { v->vt = VT_NULL; }},
      {"VT_I1", [](PROPVARIANT* v) { v->vt = VT_I1, v->cVal = -5; }},
      {"VT_UI1", [](PROPVARIANT* v) { v->vt = VT_UI1, v->bVal = 250; }},
      {"VT_I2", [](PROPVARIANT* v) { v->vt = VT_I2, v->iVal = -1234; }},
      {"VT_UI2", [](PROPVARIANT* v) { v->vt = VT_UI2, v->uiVal = 65000; }},
      {"VT_I4", [](PROPVARIANT* v) { v->vt = VT_I4, v->lVal = -123456789; }},
      {"VT_UI4", [](PROPVARIANT* v) { v->vt = VT_UI4, v->ulVal = 4000000000u; }},
      {"VT_R4", [](PROPVARIANT* v) { v->vt = VT_R4, v->fltVal = 1.5f; }},
      {"VT_R8", [](PROPVARIANT* v) { v->vt = VT_R8, v->dblVal = -2.25e100; }},
      {"VT_DATE", [](PROPVARIANT* v) { v->vt = VT_DATE, v->date = 2.75; }},
      {"VT_BOOL true", [](PROPVARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_TRUE; }},
      {"VT_BOOL false", [](PROPVARIANT* v) { v->vt = VT_BOOL, v->boolVal = VARIANT_FALSE; }},
      {"VT_FILETIME",
       [](PROPVARIANT* v) {
         v->vt = VT_FILETIME, v->filetime = {0x89ABCDEF, 0x01D9AAAA};
       }},
      {"VT_BSTR", [](PROPVARIANT* v) { v->vt = VT_BSTR, v->bstrVal = SysAllocStringLen(u"a\0b\u00fc", 4); }},
      {"VT_BSTR empty", [](PROPVARIANT* v) { v->vt = VT_BSTR, v->bstrVal = SysAllocString(u""); }},
      {"VT_LPSTR", [](PROPVARIANT* v) { v->vt = VT_LPSTR, v->pszVal = ansi; }},
      {"VT_LPWSTR", [](PROPVARIANT* v) { v->vt = VT_LPWSTR, v->pwszVal = wide; }},
      {"VT_CLSID", [](PROPVARIANT* v) { v->vt = VT_CLSID, v->puuid = &clsid; }},
      {"VT_BLOB",
       [](PROPVARIANT* v) {
         v->vt = VT_BLOB, v->blob = {5, blob};
       }},
      {"VT_VECTOR|VT_I2",
       [](PROPVARIANT* v) {
         v->vt = VT_VECTOR | VT_I2, v->cai = {3, shorts};
       }},
      {"VT_VECTOR|VT_LPSTR",
       [](PROPVARIANT* v) {
         v->vt = VT_VECTOR | VT_LPSTR, v->calpstr = {3, strs};
       }},
  };
  // Each case is tried in a Unicode non-simple set and in a simple ANSI set.
  for (DWORD flags : {DWORD(PROPSETFLAG_NONSIMPLE), DWORD(PROPSETFLAG_ANSI)}) {
    SetFile s(flags);
    std::vector<PROPVARIANT> vals(cases.size());
    std::vector<PROPSPEC> specs;
    std::vector<std::u16string> names;
    for (size_t i = 0; i < cases.size(); ++i) {
      // Zeroed first because each case sets only vt and one union member.
      std::memset(&vals[i], 0, sizeof(PROPVARIANT));
      cases[i].second(&vals[i]);
      // Names pA through pV for the 22 cases.
      names.push_back(u"p" + std::u16string(1, char16_t(u'A' + i)));
    }
    for (auto& n : names) specs.push_back(Named(n.c_str()));
    // Names are numbered from the first id, so pA is 2, pB 3, and so on.
    ASSERT_EQ(S_OK, s.ps->WriteMultiple(ULONG(specs.size()), specs.data(), vals.data(), 2)) << flags;
    Reopened r(s.f.Image());
    std::vector<PROPVARIANT> got(cases.size());
    ASSERT_EQ(S_OK, r.ps->ReadMultiple(ULONG(specs.size()), specs.data(), got.data()));
    for (size_t i = 0; i < cases.size(); ++i) {
      // A BSTR with an embedded NUL only survives where the set's strings are counted UTF-16.
      if (flags == PROPSETFLAG_ANSI && i == 14) continue;
      EXPECT_TRUE(Same(vals[i], got[i])) << cases[i].first << " flags " << flags;
    }
    FreePropVariantArray(ULONG(got.size()), got.data());
    // Only the BSTRs at 14 and 15 were allocated; the other inputs point at statics or literals
    // and are not cleared.
    PropVariantClear(&vals[14]);
    PropVariantClear(&vals[15]);
  }
}

TEST(PropertySet, NestedVectorsOfVariants) {
  // {1, "a", {2}} and a deeper {{{}}, TRUE}.
  PROPVARIANT inner[1] = {};
  inner[0].vt = VT_I4;
  inner[0].lVal = 2;
  PROPVARIANT outer[3] = {};
  outer[0].vt = VT_I4;
  outer[0].lVal = 1;
  outer[1].vt = VT_BSTR;
  outer[1].bstrVal = SysAllocString(u"a");
  outer[2].vt = VT_VECTOR | VT_VARIANT;
  outer[2].capropvar = {1, inner};
  PROPVARIANT deepest = {};
  deepest.vt = VT_VECTOR | VT_VARIANT;
  PROPVARIANT mid[2] = {};
  // deepest has no elements and a null block, so an empty vector nested in a vector must
  // round-trip.
  mid[0] = deepest;
  mid[1].vt = VT_BOOL;
  mid[1].boolVal = VARIANT_TRUE;
  PROPVARIANT v[2] = {};
  v[0].vt = VT_VECTOR | VT_VARIANT;
  v[0].capropvar = {3, outer};
  v[1].vt = VT_VECTOR | VT_VARIANT;
  v[1].capropvar = {2, mid};
  SetFile s;
  PROPSPEC specs[2] = {Named(u"list"), Named(u"deep")};
  ASSERT_EQ(S_OK, s.ps->WriteMultiple(2, specs, v, 2));
  Reopened r(s.f.Image());
  PROPVARIANT got[2];
  ASSERT_EQ(S_OK, r.ps->ReadMultiple(2, specs, got));
  EXPECT_TRUE(Same(v[0], got[0]));
  EXPECT_TRUE(Same(v[1], got[1]));
  PROPVARIANT copy;
  // A deep copy: equal contents but a new element block, which the next check shows.
  ASSERT_EQ(S_OK, PropVariantCopy(&copy, &got[0]));
  EXPECT_TRUE(Same(copy, got[0]));
  EXPECT_NE(copy.capropvar.pElems, got[0].capropvar.pElems);
  PropVariantClear(&copy);
  FreePropVariantArray(2, got);
  // outer's BSTR belongs to the test; v and its arrays live on the stack and are not cleared.
  SysFreeString(outer[1].bstrVal);
}

TEST(PropertySet, NamesAreNumberedFromTheFirstIdentifierAndMatchWithoutCase) {
  SetFile s;
  PROPVARIANT v[3] = {};
  for (int i = 0; i < 3; ++i) v[i].vt = VT_I4, v[i].lVal = 10 + i;
  PROPSPEC specs[3] = {Named(u"Alpha"), Named(u"beta"), Id(7)};
  // With 7 taken by Id(7) in the same call, Alpha gets 8 and beta 9.
  ASSERT_EQ(S_OK, s.ps->WriteMultiple(3, specs, v, 7));
  // Alpha and beta skip 7, which the call itself uses.
  PROPID ids[3] = {7, 8, 9};
  LPOLESTR names[3];
  ASSERT_EQ(S_OK, s.ps->ReadPropertyNames(3, ids, names));
  // Id 7 has no name, so its slot is null while the call still succeeds.
  EXPECT_EQ(nullptr, names[0]);
  EXPECT_EQ(std::u16string(u"Alpha"), std::u16string(names[1]));
  EXPECT_EQ(std::u16string(u"beta"), std::u16string(names[2]));
  CoTaskMemFree(names[1]);
  CoTaskMemFree(names[2]);

  Reopened r(s.f.Image());
  PROPSPEC again[2] = {Named(u"ALPHA"), Named(u"Beta")};
  PROPVARIANT got[2];
  ASSERT_EQ(S_OK, r.ps->ReadMultiple(2, again, got));
  EXPECT_EQ(10, got[0].lVal);
  EXPECT_EQ(11, got[1].lVal);
  // Writing an existing name in another case overwrites that property.
  PROPVARIANT nv = {};
  nv.vt = VT_I4;
  nv.lVal = 99;
  // ALPHA matches Alpha, so id 8 is overwritten; 100 would only be used by a new name.
  ASSERT_EQ(S_OK, r.ps->WriteMultiple(1, &again[0], &nv, 100));
  PROPSPEC byId = Id(8);
  ASSERT_EQ(S_OK, r.ps->ReadMultiple(1, &byId, got));
  EXPECT_EQ(99, got[0].lVal);
  PROPSPEC missing = Named(u"gamma");
  // S_FALSE when nothing asked for exists, with the slot set to VT_EMPTY.
  EXPECT_EQ(S_FALSE, r.ps->ReadMultiple(1, &missing, got));
  EXPECT_EQ(VT_EMPTY, got[0].vt);
  // The code page is there to read; the dictionary is not a value.
  PROPSPEC cp = Id(PID_CODEPAGE);
  ASSERT_EQ(S_OK, r.ps->ReadMultiple(1, &cp, got));
  EXPECT_EQ(VT_I2, got[0].vt);
  // Read through uint16_t because code pages are unsigned 16-bit values held in the signed iVal.
  EXPECT_EQ(1200, uint16_t(got[0].iVal));
}

TEST(PropertySet, AnsiSetKeepsNamesInItsCodePage) {
  SetFile s(PROPSETFLAG_ANSI);
  PROPVARIANT v = {};
  v.vt = VT_I2;
  v.iVal = 3;
  PROPSPEC propSpec = Named(u"Gr\u00f6\u00dfe");
  ASSERT_EQ(S_OK, s.ps->WriteMultiple(1, &propSpec, &v, 2));
  Reopened r(s.f.Image());
  PROPSPEC cp = Id(PID_CODEPAGE);
  PROPVARIANT got;
  ASSERT_EQ(S_OK, r.ps->ReadMultiple(1, &cp, &got));
  // An ANSI set records code page 1252.
  EXPECT_EQ(1252, uint16_t(got.iVal));
  PROPSPEC upper = Named(u"GR\u00d6\u00dfE");
  // Found by an uppercase spelling after reopening, though the name was stored in the set's code
  // page.
  ASSERT_EQ(S_OK, r.ps->ReadMultiple(1, &upper, &got));
  EXPECT_EQ(3, got.iVal);
}

TEST(PropertySet, NamedPropertyErrors) {
  SetFile s;
  PROPVARIANT v = {};
  v.vt = VT_I4;
  std::u16string longName(256, u'n');
  PROPSPEC tooLong = Named(longName.c_str());
  // 256 characters is one too many; the 255-character name below is accepted.
  EXPECT_EQ(STG_E_INVALIDPARAMETER, s.ps->WriteMultiple(1, &tooLong, &v, 2));
  std::u16string okName(255, u'n');
  PROPSPEC ok = Named(okName.c_str());
  EXPECT_EQ(S_OK, s.ps->WriteMultiple(1, &ok, &v, 2));
  PROPSPEC n = Named(u"x");
  EXPECT_EQ(STG_E_INVALIDPARAMETER, s.ps->WriteMultiple(1, &n, &v, 1));  // names start at 2
  PROPSPEC dict = Id(PID_DICTIONARY);
  // PID_DICTIONARY is the name table, not a value, so writing it is refused.
  EXPECT_EQ(STG_E_INVALIDPARAMETER, s.ps->WriteMultiple(1, &dict, &v, 2));
  PROPID ids[2] = {5, 6};
  LPOLESTR names[2] = {const_cast<LPOLESTR>(u"five"), const_cast<LPOLESTR>(u"FIVE")};
  // Two names equal apart from case in one call are refused.
  EXPECT_EQ(STG_E_INVALIDPARAMETER, s.ps->WritePropertyNames(2, ids, names));
  EXPECT_EQ(S_OK, s.ps->WritePropertyNames(1, ids, names));
  EXPECT_EQ(S_OK, s.ps->DeletePropertyNames(1, ids));
  LPOLESTR back = nullptr;
  // After its name is deleted, id 5 reads back as not found.
  EXPECT_EQ(S_FALSE, s.ps->ReadPropertyNames(1, ids, &back));
  // A value that cannot be stored leaves the set as it was.
  PROPVARIANT bad[2] = {};
  bad[0].vt = VT_I4;
  bad[1].vt = VT_DISPATCH;
  PROPSPEC two[2] = {Named(u"good"), Named(u"bad")};
  // VT_DISPATCH cannot be stored, so the whole call fails and "good" from the same call is absent
  // below.
  EXPECT_EQ(STG_E_INVALIDPARAMETER, s.ps->WriteMultiple(2, two, bad, 2));
  PROPVARIANT got;
  EXPECT_EQ(S_FALSE, s.ps->ReadMultiple(1, &two[0], &got));
}

// Names change hands: an identifier renamed in a call frees its old name for another identifier
// in the same call, a name held by another identifier is refused in any case, and a set of
// 2,000 names is read back by name.
TEST(PropertySet, NamesRenamedAndLookedUpInBulk) {
  SetFile s;
  PROPID five = 5, six = 6;
  LPOLESTR alpha = const_cast<LPOLESTR>(u"alpha"), upperAlpha = const_cast<LPOLESTR>(u"ALPHA");
  ASSERT_EQ(S_OK, s.ps->WritePropertyNames(1, &five, &alpha));
  EXPECT_EQ(STG_E_INVALIDPARAMETER, s.ps->WritePropertyNames(1, &six, &upperAlpha));  // 5 holds it
  LPOLESTR swap[2] = {const_cast<LPOLESTR>(u"beta"), const_cast<LPOLESTR>(u"ALPHA")};
  PROPID swapIds[2] = {5, 6};
  EXPECT_EQ(S_OK, s.ps->WritePropertyNames(2, swapIds, swap));  // 5 lets go of "alpha" first
  LPOLESTR back[2] = {};
  ASSERT_EQ(S_OK, s.ps->ReadPropertyNames(2, swapIds, back));
  EXPECT_EQ(std::u16string(back[0]), u"beta");
  EXPECT_EQ(std::u16string(back[1]), u"ALPHA");
  CoTaskMemFree(back[0]);
  CoTaskMemFree(back[1]);

  // Enough names to check lookup on a large dictionary.
  constexpr ULONG kCount = 2000;
  std::vector<std::u16string> names;
  std::vector<PROPSPEC> specs;
  std::vector<PROPVARIANT> values(kCount);
  for (ULONG i = 0; i < kCount; ++i) {
    const std::string digits = std::to_string(i);
    // i % 26 picks the letter and the digits keep names unique: i = 27 gives NameB27.
    names.push_back(u"Name" + std::u16string(1, char16_t(u'A' + i % 26)) +
                    std::u16string(digits.begin(), digits.end()));
  }
  for (ULONG i = 0; i < kCount; ++i) {
    specs.push_back(Named(names[i].c_str()));
    values[i].vt = VT_I4;
    values[i].lVal = LONG(i);
  }
  // Names take ids from 100 upward, and values 0 to 1999 match their index.
  ASSERT_EQ(S_OK, s.ps->WriteMultiple(kCount, specs.data(), values.data(), 100));
  std::vector<std::u16string> lower(names);
  for (auto& n : lower)
    for (auto& c : n) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  std::vector<PROPSPEC> lowerSpecs;
  for (auto& n : lower) lowerSpecs.push_back(Named(n.c_str()));
  std::vector<PROPVARIANT> got(kCount);
  ASSERT_EQ(S_OK, s.ps->ReadMultiple(kCount, lowerSpecs.data(), got.data()));
  for (ULONG i = 0; i < kCount; ++i) {
    // ASSERT stops at the first missing name instead of reporting 2000 failures.
    ASSERT_EQ(got[i].vt, VT_I4) << i;
    EXPECT_EQ(got[i].lVal, LONG(i));
  }
}

// What the property collection relies on: a VT_STORAGE value written with a null pointer
// makes an empty sub-storage, returned by a later read as an IStorage that can be filled.
TEST(PropertySet, NullStorageValueBecomesASubStorage) {
  SetFile s;
  PROPVARIANT v[2] = {};
  v[0].vt = VT_STORAGE;
  v[1].vt = VT_STREAM;
  PROPSPEC specs[2] = {Named(u"Nested"), Named(u"Blob")};
  // Null pointers for both: the set makes an empty sub-storage and an empty stream.
  ASSERT_EQ(S_OK, s.ps->WriteMultiple(2, specs, v, 2));
  PROPVARIANT got[2];
  ASSERT_EQ(S_OK, s.ps->ReadMultiple(2, specs, got));
  ASSERT_EQ(VT_STORAGE, got[0].vt);
  ASSERT_NE(nullptr, got[0].pStorage);
  ASSERT_EQ(VT_STREAM, got[1].vt);
  ASSERT_NE(nullptr, got[1].pStream);
  WriteStream(got[0].pStorage, u"DirtyFlagsStored", Bytes{1});
  ULONG put;
  ASSERT_EQ(S_OK, got[1].pStream->Write("payload", 7, &put));
  // The returned interfaces are released before Commit.
  FreePropVariantArray(2, got);
  // Committed before the image is copied.
  ASSERT_EQ(S_OK, s.ps->Commit(STGC_DEFAULT));

  Reopened r(s.f.Image());
  ASSERT_EQ(S_OK, r.ps->ReadMultiple(2, specs, got));
  ASSERT_EQ(VT_STORAGE, got[0].vt);
  EXPECT_EQ(Bytes{1}, ReadStream(got[0].pStorage, u"DirtyFlagsStored"));
  Bytes payload(7);
  ULONG n;
  // The stream returned by the read starts at position 0.
  ASSERT_EQ(S_OK, got[1].pStream->Read(payload.data(), 7, &n));
  EXPECT_EQ(Bytes({'p', 'a', 'y', 'l', 'o', 'a', 'd'}), payload);
  FreePropVariantArray(2, got);
  // Replacing the value by a plain one removes the sub-storage.
  PROPVARIANT plain = {};
  plain.vt = VT_I4;
  // Nested took id 2, so its sub-storage is prop2 in the set's storage; a plain value must remove
  // it.
  ASSERT_EQ(S_OK, r.ps->WriteMultiple(1, specs, &plain, 2));
  OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&kZeb, name));
  Ptr<IStorage> setStg, gone;
  // The set's storage is found by the name FmtIdToPropStgName gives its FMTID.
  ASSERT_EQ(S_OK, r.f.stg->OpenStorage(name, nullptr, kRead, nullptr, 0, setStg.out()));
  EXPECT_EQ(STG_E_FILENOTFOUND, setStg->OpenStorage(u"prop2", nullptr, kRead, nullptr, 0, gone.out()));
}

TEST(PropertySet, IndirectValuesNeedANonSimpleSet) {
  SetFile s(PROPSETFLAG_DEFAULT);
  PROPVARIANT v = {};
  v.vt = VT_STORAGE;
  PROPSPEC propSpec = Named(u"n");
  // PROPSETFLAG_DEFAULT makes a simple set, which cannot hold a VT_STORAGE value.
  EXPECT_EQ(STG_E_PROPSETMISMATCHED, s.ps->WriteMultiple(1, &propSpec, &v, 2));
}

TEST(PropertySet, SetLevelCreateOpenDeleteEnum) {
  MemFile f = MemFile::Create();
  Ptr<IPropertySetStorage> pss;
  ASSERT_EQ(S_OK, f.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
  const CLSID cls = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  Ptr<IPropertyStorage> a, b, c, d, e;
  ASSERT_EQ(S_OK, pss->Create(kZeb, &cls, PROPSETFLAG_NONSIMPLE, kCreate, a.out()));
  // Flags 0: a simple Unicode set.
  ASSERT_EQ(S_OK, pss->Create(FMTID_SummaryInformation, nullptr, 0, kCreate, b.out()));
  ASSERT_EQ(S_OK, pss->Create(FMTID_DocSummaryInformation, nullptr, 0, kCreate, c.out()));
  // The user-defined set shares the DocumentSummaryInformation stream, as FmtIdNames shows.
  ASSERT_EQ(S_OK, pss->Create(FMTID_UserDefinedProperties, nullptr, 0, kCreate, d.out()));
  // kRW, unlike kCreate, does not replace an existing set, so creating it again fails.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, pss->Create(kZeb, nullptr, PROPSETFLAG_NONSIMPLE, kRW, e.out()));
  STATPROPSETSTG st;
  ASSERT_EQ(S_OK, a->Stat(&st));
  EXPECT_TRUE(st.clsid == cls);
  EXPECT_EQ(DWORD(PROPSETFLAG_NONSIMPLE), st.grfFlags);
  // Writing into the user-defined section keeps the DocumentSummaryInformation section.
  PROPVARIANT v = {};
  v.vt = VT_I4;
  v.lVal = 5;
  PROPSPEC propSpec = Id(2);
  // Id 2 gets 5 here and 6 in the other section, so a mix-up between the two sections would show.
  ASSERT_EQ(S_OK, c->WriteMultiple(1, &propSpec, &v, 2));
  v.lVal = 6;
  ASSERT_EQ(S_OK, d->WriteMultiple(1, &propSpec, &v, 2));
  // Every set is released before the image is copied.
  a.reset();
  b.reset();
  c.reset();
  d.reset();

  MemFile g = MemFile::Open(f.Image());
  ASSERT_EQ(S_OK, g.stg->QueryInterface(IID_IPropertySetStorage, reinterpret_cast<void**>(pss.out())));
  Ptr<IEnumSTATPROPSETSTG> en;
  ASSERT_EQ(S_OK, pss->Enum(en.out()));
  std::vector<FMTID> seen;
  ULONG got;
  while (en->Next(1, &st, &got) == S_OK) seen.push_back(st.fmtid);
  // Four sets, though two of them share one stream.
  EXPECT_EQ(4u, seen.size());
  for (const FMTID* want :
       {&kZeb, &FMTID_SummaryInformation, &FMTID_DocSummaryInformation, &FMTID_UserDefinedProperties})
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), *want));
  PROPVARIANT out;
  ASSERT_EQ(S_OK, pss->Open(FMTID_DocSummaryInformation, kRW, c.out()));
  ASSERT_EQ(S_OK, c->ReadMultiple(1, &propSpec, &out));
  EXPECT_EQ(5, out.lVal);
  ASSERT_EQ(S_OK, pss->Open(FMTID_UserDefinedProperties, kRW, d.out()));
  ASSERT_EQ(S_OK, d->ReadMultiple(1, &propSpec, &out));
  EXPECT_EQ(6, out.lVal);
  c.reset();
  d.reset();
  // Deleting the user-defined section leaves the first section of the same stream openable.
  ASSERT_EQ(S_OK, pss->Delete(FMTID_UserDefinedProperties));
  EXPECT_EQ(STG_E_FILENOTFOUND, pss->Open(FMTID_UserDefinedProperties, kRW, d.out()));
  EXPECT_EQ(S_OK, pss->Open(FMTID_DocSummaryInformation, kRW, c.out()));
  ASSERT_EQ(S_OK, pss->Delete(kZeb));
  EXPECT_EQ(STG_E_FILENOTFOUND, pss->Open(kZeb, kRW, a.out()));
  // A second delete of the same set reports not found.
  EXPECT_EQ(STG_E_FILENOTFOUND, pss->Delete(kZeb));
}

TEST(PropertySet, EnumeratesPropertiesWithNamesAndTypes) {
  SetFile s;
  PROPVARIANT v[2] = {};
  v[0].vt = VT_BSTR;
  v[0].bstrVal = SysAllocString(u"x");
  v[1].vt = VT_R8;
  PROPSPEC specs[2] = {Named(u"text"), Id(40)};
  ASSERT_EQ(S_OK, s.ps->WriteMultiple(2, specs, v, 2));
  SysFreeString(v[0].bstrVal);
  Ptr<IEnumSTATPROPSTG> en;
  ASSERT_EQ(S_OK, s.ps->Enum(en.out()));
  STATPROPSTG st[3];
  ULONG got = 0;
  // Asking for three when two exist returns S_FALSE with got set to 2.
  EXPECT_EQ(S_FALSE, en->Next(3, st, &got));
  ASSERT_EQ(2u, got);
  EXPECT_EQ(2u, st[0].propid);
  EXPECT_EQ(VT_BSTR, st[0].vt);
  EXPECT_EQ(std::u16string(u"text"), std::u16string(st[0].lpwstrName));
  EXPECT_EQ(40u, st[1].propid);
  // Id 40 has no name, so its name pointer is null; only the named entry's string is freed.
  EXPECT_EQ(nullptr, st[1].lpwstrName);
  CoTaskMemFree(st[0].lpwstrName);
  ASSERT_EQ(S_OK, s.ps->DeleteMultiple(1, &specs[0]));
  PROPVARIANT out;
  // After DeleteMultiple the property reads back as not found.
  EXPECT_EQ(S_FALSE, s.ps->ReadMultiple(1, &specs[0], &out));
}

TEST(PropertySet, FmtIdNames) {
  OLECHAR name[CCH_MAX_PROPSTG_NAME + 1];
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&FMTID_SummaryInformation, name));
  EXPECT_EQ(std::u16string(u"\005SummaryInformation"), std::u16string(name));
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&FMTID_UserDefinedProperties, name));
  // The user-defined set maps to the DocumentSummaryInformation name: both sections live in that
  // stream.
  EXPECT_EQ(std::u16string(u"\005DocumentSummaryInformation"), std::u16string(name));
  // Five bits at a time from the least significant bit of the first byte.
  const FMTID ones = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&ones, name));
  // 128 bits make 25 five-bit groups, each all ones and written '5', and a last group of three one
  // bits written 'h'.
  EXPECT_EQ(u"\005" + std::u16string(25, u'5') + u"h", std::u16string(name));
  const FMTID first = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  ASSERT_EQ(S_OK, FmtIdToPropStgName(&first, name));
  // Data1 = 1 sets only the lowest bit of the first byte, so the first group is 'b' and every
  // other group is 'a'.
  EXPECT_EQ(u"\005b" + std::u16string(25, u'a'), std::u16string(name));
  // Each name decodes back to the FMTID it came from.
  for (const FMTID* f : {&kZeb, &ones, &first}) {
    FMTID back;
    ASSERT_EQ(S_OK, FmtIdToPropStgName(f, name));
    ASSERT_EQ(S_OK, PropStgNameToFmtId(name, &back));
    EXPECT_TRUE(back == *f);
  }
  FMTID back;
  // A name too short to carry 128 bits is refused.
  EXPECT_EQ(STG_E_INVALIDNAME, PropStgNameToFmtId(const_cast<LPOLESTR>(u"\005short"), &back));
}

TEST(PropertySet, PropVariantHelpers) {
  PROPVARIANT v = {};
  v.vt = VT_VECTOR | VT_BSTR;
  v.cabstr.cElems = 2;
  // The block comes from CoTaskMemAlloc because clearing the vector frees it that way.
  v.cabstr.pElems = static_cast<BSTR*>(CoTaskMemAlloc(2 * sizeof(BSTR)));
  v.cabstr.pElems[0] = SysAllocString(u"one");
  v.cabstr.pElems[1] = SysAllocString(u"two");
  PROPVARIANT c;
  ASSERT_EQ(S_OK, PropVariantCopy(&c, &v));
  // A deep copy: each BSTR is newly allocated.
  EXPECT_NE(v.cabstr.pElems[0], c.cabstr.pElems[0]);
  EXPECT_EQ(std::u16string(u"two"), std::u16string(c.cabstr.pElems[1]));
  // arr holds shallow copies of v and c, so freeing arr frees each block once; v and c must not be
  // cleared afterwards.
  PROPVARIANT arr[2] = {v, c};
  EXPECT_EQ(S_OK, FreePropVariantArray(2, arr));
  EXPECT_EQ(VT_EMPTY, arr[0].vt);
  PROPVARIANT bad = {};
  bad.vt = 0x7F;
  // Clear refuses a type it does not know and leaves vt as it was.
  EXPECT_EQ(STG_E_INVALIDPARAMETER, PropVariantClear(&bad));
  EXPECT_EQ(0x7F, bad.vt);
}

// A vector that counts elements but has no block: Clear has nothing to free, Copy refuses it
// and leaves the copy empty; neither reads through the null block.
TEST(PropertySet, VectorCountedWithoutABlock) {
  // A scalar, string, variant and clipboard element type; the counted members of the union share a
  // layout, so cac.cElems sets the count for each.
  for (VARTYPE et : {VT_I4, VT_BSTR, VT_LPSTR, VT_VARIANT, VT_CF}) {
    SCOPED_TRACE(et);
    PROPVARIANT v = {};
    v.vt = VT_VECTOR | et;
    v.cac.cElems = 3;
    PROPVARIANT c;
    EXPECT_EQ(STG_E_INVALIDPARAMETER, PropVariantCopy(&c, &v));
    // Copy leaves c as VT_EMPTY even though c was never initialized.
    EXPECT_EQ(VT_EMPTY, c.vt);
    EXPECT_EQ(S_OK, PropVariantClear(&v));
    EXPECT_EQ(VT_EMPTY, v.vt);
  }
}

}  // namespace
