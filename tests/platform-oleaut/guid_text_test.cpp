// GUID text both ways, the CLSIDFromString / IIDFromString failure codes, the ProgID
// resolver hook, and CoCreateGuid's version and variant bits.
#include "combaseapi.h"
#include "guid_text.h"
#include "task_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Data1 to Data3 print as hexadecimal numbers and Data4's eight bytes print in order, split 2 then
// 6, as the formatted text below shows.
const GUID kSample = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
// Different from kSample and GUID_NULL. It is preset in outputs so that any write by a failing
// call shows.
const GUID kSentinel = {0xdeadbeef, 0xdead, 0xbeef, {1, 2, 3, 4, 5, 6, 7, 8}};

}  // namespace

TEST(GuidText, FormatsUpperCaseBraced) {
  // The text is 38 characters plus a NUL. The return value counts the NUL, so 39 is success and a
  // 38-element buffer gives 0.
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(IID_IDispatch, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  OLECHAR small[38];
  EXPECT_EQ(StringFromGUID2(kSample, small, 38), 0);
}

TEST(GuidText, StringFromIIDUsesTheTaskAllocator) {
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromIID(IID_IUnknown, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-C000-000000000046}");
  // The text comes from the task allocator, so kp_TaskMemDidAlloc recognizes it and CoTaskMemFree
  // must release it.
  EXPECT_EQ(kp_TaskMemDidAlloc(text), 1);
  CoTaskMemFree(text);
  ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
  GUID back;
  EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(back, kSample));
  CoTaskMemFree(text);
  // A null output pointer is rejected.
  EXPECT_EQ(StringFromIID(IID_IUnknown, nullptr), E_INVALIDARG);
}

TEST(GuidText, ParsesEitherCase) {
  GUID g;
  // Hex digits are accepted in either case, even mixed within one field.
  ASSERT_EQ(CLSIDFromString(u"{12345678-9abc-def0-0123-456789abcdef}", &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, kSample));
  ASSERT_EQ(IIDFromString(u"{12345678-9AbC-dEf0-0123-456789ABcdef}", &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, kSample));
  // Null text is not an error: it yields GUID_NULL.
  ASSERT_EQ(IIDFromString(nullptr, &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, GUID_NULL));
}

TEST(GuidText, MalformedTextChangesNothing) {
  const char16_t* kBad[] = {
      u"",
      u"12345678-9abc-def0-0123-456789abcdef",     // no braces
      u"{12345678-9abc-def0-0123-456789abcdef",    // no closing brace
      u"{12345678-9abc-def0-0123-456789abcdef} ",  // trailing text
      u"{12345678-9abc-def0-0123-456789abcdeg}",   // not hexadecimal
      u"{12345678-9abc-def0-0123456789abcdef}",    // missing hyphen
      u"{1234567-89abc-def0-0123-456789abcdef}",   // hyphen misplaced
      u"{12345678-9abc-def0-0123-456789abcde}",    // short
      u"{12345678-9abc-def0-0123-456789abcdef0}",  // long
      u"{+2345678-9abc-def0-0123-456789abcdef}",
  };
  // Each malformed form fails with its own function's code, E_INVALIDARG from IIDFromString and
  // CO_E_CLASSSTRING from CLSIDFromString, and g keeps the sentinel. A sign where a hex digit
  // belongs is refused too.
  for (const char16_t* text : kBad) {
    GUID g = kSentinel;
    // Each UTF-16 unit is narrowed to a char for the message, which is enough for these ASCII
    // inputs.
    EXPECT_EQ(IIDFromString(text, &g), E_INVALIDARG)
        << std::string(text, text + std::char_traits<char16_t>::length(text));
    EXPECT_TRUE(IsEqualGUID(g, kSentinel));
    EXPECT_EQ(CLSIDFromString(text, &g), CO_E_CLASSSTRING);
    EXPECT_TRUE(IsEqualGUID(g, kSentinel));
  }
  // A well-formed string with a null output still fails.
  EXPECT_EQ(CLSIDFromString(u"{12345678-9abc-def0-0123-456789abcdef}", nullptr), E_INVALIDARG);
}

TEST(GuidText, ProgIDsGoToTheInstalledResolver) {
  GUID g = kSentinel;
  // Before this test installs its resolver, the ProgID is not resolved and g is left alone.
  EXPECT_EQ(CLSIDFromString(u"Kordal.PropertyCollection", &g), CO_E_CLASSSTRING);
  EXPECT_TRUE(IsEqualGUID(g, kSentinel));
  // Recognizes only the one ProgID. Any other name gets CO_E_CLASSSTRING, which CLSIDFromString
  // passes back without touching the output.
  auto resolver = [](LPCOLESTR progid, CLSID* out) -> HRESULT {
    if (std::u16string(progid) != u"Kordal.PropertyCollection") return CO_E_CLASSSTRING;
    *out = kSample;
    return S_OK;
  };
  // The call returns the resolver it replaced, which is put back at the end. Only EXPECT checks
  // come in between, so a failure cannot skip that and leave this resolver in place for later
  // tests.
  kp_ProgIDResolver previous = kp_SetProgIDResolver(resolver);
  EXPECT_EQ(CLSIDFromString(u"Kordal.PropertyCollection", &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, kSample));
  g = kSentinel;
  EXPECT_EQ(CLSIDFromString(u"No.Such.Class", &g), CO_E_CLASSSTRING);
  EXPECT_TRUE(IsEqualGUID(g, kSentinel));
  // IIDFromString never asks the resolver.
  EXPECT_EQ(IIDFromString(u"Kordal.PropertyCollection", &g), E_INVALIDARG) << "IIDs have no ProgIDs";
  kp_SetProgIDResolver(previous);
}

TEST(GuidText, CoCreateGuidIsRandomVersion4) {
  GUID a, b;
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  // Two random GUIDs matching would mean the generator is not random.
  EXPECT_FALSE(IsEqualGUID(a, b));
  for (const GUID& g : {a, b}) {
    // Version 4 sits in the top 4 bits of Data3. The standard variant puts binary 10 in the top
    // two bits of Data4[0].
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] >> 6, 2);
  }
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(GuidText, IsEqualGUIDComparesAllBytes) {
  GUID g = kSample;
  EXPECT_TRUE(IsEqualGUID(g, kSample));
  // Flipping the lowest bit of the last byte must change the result.
  g.Data4[7] ^= 1;
  EXPECT_FALSE(IsEqualGUID(g, kSample));
  EXPECT_TRUE(IsEqualIID(IID_IDispatch, IID_IDispatch));
}
