// The GUID family: construction forms, registry text both ways (lower-case input, malformed
// text), the constant IID classes, comparison, and the free functions around identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <host/host.h>
#include <windows.h>

#include "kordal/ids/guid.h"

namespace {

using host::Usual;

// Reads GUIDString as a std::string so cases compare directly with literal text.
std::string Text(const Usual& g) { return std::string(host::IVarGet(g, "GUIDString").GetString()); }

// Each constant class's constructor yields a fixed identifier, shown in upper-case braced form,
// and leaves HRESULT at 0 (S_OK).
TEST(Guid, ConstantClasses) {
  struct Case {
    const char* cls;
    const char* text;
  } cases[] = {
      {"IIDIUnknown", "{00000000-0000-0000-C000-000000000046}"},
      {"IIDIClassFactory", "{00000001-0000-0000-C000-000000000046}"},
      {"IIDIMalloc", "{00000002-0000-0000-C000-000000000046}"},
      {"IIDIStorage", "{0000000B-0000-0000-C000-000000000046}"},
      {"IIDIExternalConnection", "{00000019-0000-0000-C000-000000000046}"},
      {"IIDIPersistFile", "{0000010B-0000-0000-C000-000000000046}"},
      {"IIDIParseDisplayName", "{0000011A-0000-0000-C000-000000000046}"},
      {"IIDIEnumSTATPROPSETSTG", "{0000013B-0000-0000-C000-000000000046}"},
      {"IIDIDispatch", "{00020400-0000-0000-C000-000000000046}"},
      {"IIDIEnumVARIANT", "{00020404-0000-0000-C000-000000000046}"},
      {"IIDIROTData", "{F29F6BC0-5021-11CE-AA15-00006901293F}"},
      {"NULLGUID", "{00000000-0000-0000-0000-000000000000}"},
  };
  for (const Case& c : cases) {
    Usual g = host::CreateInstance(c.cls);
    EXPECT_EQ(Text(g), c.text) << c.cls;
    EXPECT_EQ(host::IVarGet(g, "HRESULT").GetLong(), 0) << c.cls;
  }
  // IIDIROTData is an IID even though its value is outside the ...-C000-000000000046 family the
  // other IIDs share.
  EXPECT_TRUE(host::IsInstanceOf(host::CreateInstance("IIDIDispatch"), host::Sym("OLEGUID")));
  EXPECT_TRUE(host::IsInstanceOf(host::CreateInstance("IIDIROTData"), host::Sym("IID")));
  EXPECT_TRUE(host::IsInstanceOf(host::CreateInstance("CLSID"), host::Sym("GUID")));
}

TEST(Guid, ConstructionForms) {
  // Data1, Data2 and Data3 become the first three groups; the eight Data4 bytes are split two and
  // six, as the expected text shows.
  GUID raw{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Forms covered: a pointer to a GUID, a number as Data1 with the rest zero, Data1 to Data4 parts
  // with the bytes not given left zero, another GUID object, an OLEGUID whose number fills Data1
  // under the fixed C000-000000000046 tail, lower-case text shown upper case, and no argument
  // giving the null identifier.
  struct Case {
    Usual g;
    const char* text;
  } cases[] = {
      {host::CreateInstance("GUID", Usual::Ptr(&raw)), "{12345678-9ABC-DEF0-0102-030405060708}"},
      {host::CreateInstance("GUID", 0x20400), "{00020400-0000-0000-0000-000000000000}"},
      {host::CreateInstance("CLSID", Usual(0xF29F6BC0u), 0x5021, 0x11CE, 0xAA, 0x15),
       "{F29F6BC0-5021-11CE-AA15-000000000000}"},
      {host::CreateInstance("GUID", host::CreateInstance("IIDIDispatch")), "{00020400-0000-0000-C000-000000000046}"},
      {host::CreateInstance("OLEGUID", 0x109), "{00000109-0000-0000-C000-000000000046}"},
      {host::CreateInstance("GUID", "{00020400-0000-0000-c000-000000000046}"),
       "{00020400-0000-0000-C000-000000000046}"},
      {host::CreateInstance("IID"), "{00000000-0000-0000-0000-000000000000}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.g), c.text);
}

TEST(Guid, TextAssignmentAndComparison) {
  Usual g = host::CreateInstance("GUID");
  // The assignment answers the text exactly as given, lower case included, while a later read of
  // GUIDString gives upper case.
  Usual r = host::IVarPut(g, "GUIDString", "{00020400-0000-0000-c000-000000000046}");
  EXPECT_EQ(r.GetString(), "{00020400-0000-0000-c000-000000000046}");
  EXPECT_EQ(host::IVarGet(g, "HRESULT").GetLong(), 0);
  // IsEqual compares values, not classes: a plain GUID matches an IIDIDispatch instance.
  EXPECT_TRUE(host::Send(g, "IsEqual", host::CreateInstance("IIDIDispatch")).GetLogic());
  EXPECT_FALSE(host::Send(g, "IsEqual", host::CreateInstance("IIDIUnknown")).GetLogic());
  // A raw pointer, such as GUIDPtr answers, is also accepted and compared by value; a plain string
  // answers false.
  EXPECT_TRUE(host::Send(g, "IsEqual", host::IVarGet(g, "GUIDPtr")).GetLogic());
  EXPECT_FALSE(host::Send(g, "IsEqual", "text").GetLogic());

  // Malformed text: the status lands in HRESULT and the value stays.
  for (const char* bad :
       {"{00020400-0000-0000-C000-00000000004}", "00020400-0000-0000-C000-000000000046", "", "{zz}"}) {
    host::IVarPut(g, "GUIDString", bad);
    // A negative HRESULT is a failure code; the previous value must survive it.
    EXPECT_LT(host::IVarGet(g, "HRESULT").GetLong(), 0) << bad;
    EXPECT_EQ(Text(g), "{00020400-0000-0000-C000-000000000046}") << bad;
  }
  // GUIDPtr write copies 16 bytes from the address.
  GUID raw{0xA, 0xB, 0xC, {0, 0, 0, 0, 0, 0, 0, 0xD}};
  host::IVarPut(g, "GUIDPtr", Usual::Ptr(&raw));
  EXPECT_EQ(Text(g), "{0000000A-000B-000C-0000-00000000000D}");
  // Reading GUIDPtr gives an address whose 16 bytes equal raw's.
  auto* p = static_cast<GUID*>(host::IVarGet(g, "GUIDPtr").GetPtr());
  EXPECT_EQ(std::memcmp(p, &raw, sizeof raw), 0);
}

TEST(Guid, FreeFunctions) {
  Usual out;
  // KordalGenerateGUID answers 0 on success and stores a new GUID object in the by-reference
  // argument.
  EXPECT_EQ(host::CallFunction("KordalGenerateGUID", Usual::Ref(out)).GetLong(), 0);
  ASSERT_TRUE(host::IsInstanceOf(out, host::Sym("GUID")));
  std::string generated = Text(out);
  // A freshly generated identifier's text must pass the CLSID check.
  EXPECT_TRUE(host::CallFunction("KordalIsValidCLSID", generated).GetLogic()) << generated;

  Usual text;
  // QuenStringFromIID accepts text or a GUID object and returns upper-case text through the
  // reference.
  EXPECT_EQ(
      host::CallFunction("QuenStringFromIID", "{00020400-0000-0000-c000-000000000046}", Usual::Ref(text)).GetLong(), 0);
  EXPECT_EQ(text.GetString(), "{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(host::CallFunction("QuenStringFromIID", host::CreateInstance("IIDIMalloc"), Usual::Ref(text)).GetLong(), 0);
  EXPECT_EQ(text.GetString(), "{00000002-0000-0000-C000-000000000046}");
  // On unparsable text it answers a failure code and sets the output to the empty string.
  EXPECT_LT(host::CallFunction("QuenStringFromIID", "{nonsense}", Usual::Ref(text)).GetLong(), 0);
  EXPECT_EQ(text.GetString(), "");

  // KordalIsHexNumber answers true for empty text and false on any non-hex digit such as G;
  // KordalIsValidCLSID needs braces, the 8-4-4-4-12 grouping and hex digits of either case.
  struct Check {
    const char* text;
    bool hex, clsid;
  } checks[] = {
      {"", true, false},
      {"12G4", false, false},
      {"00aAfF", true, false},
      {"{00020400-0000-0000-c000-000000000046}", false, true},
      {"{00020400-0000-0000-C000-000000000046}", false, true},
      {"00020400-0000-0000-C000-000000000046", false, false},
      {"(00020400-0000-0000-C000-000000000046}", false, false},
      {"{000204000-000-0000-C000-000000000046}", false, false},
      {"{00020400-0000-0000-C000-00000000004G}", false, false},
  };
  for (const Check& c : checks) {
    EXPECT_EQ(host::CallFunction("KordalIsHexNumber", c.text).GetLogic(), c.hex) << c.text;
    EXPECT_EQ(host::CallFunction("KordalIsValidCLSID", c.text).GetLogic(), c.clsid) << c.text;
  }
  // A non-string argument answers false.
  EXPECT_FALSE(host::CallFunction("KordalIsValidCLSID", 42).GetLogic());

  LARGE_INTEGER li{};
  ULARGE_INTEGER uli{};
  // LISet32 sign-extends: -1 sets both halves to all ones, and 5 then overwrites the whole 64-bit
  // value.
  host::CallFunction("LISet32", Usual::Ptr(&li), -1);
  EXPECT_EQ(li.u.LowPart, 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(li.u.HighPart), 0xFFFFFFFFu);
  host::CallFunction("LISet32", Usual::Ptr(&li), 5);
  EXPECT_EQ(li.QuadPart, 5);
  uli.QuadPart = ~0ull;
  // ULISet32 zero-extends: starting from all ones, the high part ends as 0.
  host::CallFunction("ULISet32", Usual::Ptr(&uli), Usual(0xFFFFFFFFu));
  EXPECT_EQ(uli.u.LowPart, 0xFFFFFFFFu);
  EXPECT_EQ(uli.u.HighPart, 0u);
}

TEST(Guid, FinaliserFreesTheBlockOnce) {
  Usual g = host::CreateInstance("IIDIDispatch");
  // Axit frees the block, leaving GUIDPtr null and the text empty; RunAxit then answers false, so
  // the finaliser is not run again on this object.
  host::Send(g, "Axit");
  EXPECT_TRUE(host::IVarGet(g, "GUIDPtr").GetPtr() == nullptr);
  EXPECT_EQ(Text(g), "");
  EXPECT_FALSE(host::RunAxit(g.GetObject()));
}

}  // namespace
