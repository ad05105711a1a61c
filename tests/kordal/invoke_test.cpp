// The server-side Invoke through real COM pointers of ActiveXServer objects: property reads and
// writes, method calls with arguments, the dispatch by flags, default members, virtual services,
// by-reference write-back only of what changed, Automation exceptions, and bad DISPPARAMS.
#include <host/host.h>

#include "invoke_fixture.h"
#include "kordal/base/globals.h"

namespace {

using host::Usual;
using invoketest::InvokeTest;

TEST_F(InvokeTest, PropertyReadWriteAndMethodCall) {
  Served s = Serve("InvokeAccount");
  auto* account = host::ObjectAs<invoketest::Account>(s.object);
  const DISPID balance = Id(s.dispatch, u"Balance");
  {
    Outcome o;
    // The value travels with the named DISPID_PROPERTYPUT, and the Balance assign stores it.
    Call(s.dispatch, balance, DISPATCH_PROPERTYPUT, {I4(120)}, &o, true);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(account->balance, 120);
  }
  {
    Outcome o;
    Call(s.dispatch, balance, DISPATCH_PROPERTYGET, {}, &o);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.result.vt, VT_I4);
    EXPECT_EQ(o.result.lVal, 120);
  }
  {
    // Deposit(5, "abc", 2.5): 120 + 5 + 3 + 2
    Outcome o;
    VARIANT memo = Str(u"abc");
    // The lower-case name still finds Deposit; Call copies the VARIANTs without freeing them, so
    // the memo is cleared here.
    Call(s.dispatch, Id(s.dispatch, u"deposit"), DISPATCH_METHOD, {I4(5), memo, R8(2.5)}, &o);
    VariantClear(&memo);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.result.vt, VT_I4);
    EXPECT_EQ(o.result.lVal, 130);
  }
  {
    // A field: write and read.
    Outcome put, get;
    VARIANT name = Str(u"Ada");
    Call(s.dispatch, Id(s.dispatch, u"Name"), DISPATCH_PROPERTYPUT, {name}, &put, true);
    VariantClear(&name);
    EXPECT_EQ(put.hr, S_OK);
    Call(s.dispatch, Id(s.dispatch, u"Name"), DISPATCH_PROPERTYGET, {}, &get);
    ASSERT_EQ(get.result.vt, VT_BSTR);
    EXPECT_EQ(Narrow(get.result.bstrVal), "Ada");
  }
  Unserve(s);
}

// Each case reads one member under given flags; a result of -1 means only the HRESULT is checked.
TEST_F(InvokeTest, DispatchByFlags) {
  Served account = Serve("InvokeAccount");
  Served counter = Serve("InvokeCounter");
  auto* a = host::ObjectAs<invoketest::Account>(account.object);
  struct Case {
    const char* what;
    Served* target;
    const char16_t* name;
    WORD flags;
    std::vector<LONG> args;
    HRESULT hr;
    LONG result;  // -1: no result expected
  } cases[] = {
      {"access under METHOD|GET", &account, u"Count", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, S_OK, 42},
      {"method under METHOD|GET", &counter, u"Count", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, S_OK, 7},
      {"access called as a method", &account, u"Count", DISPATCH_METHOD, {}, S_OK, 42},
      {"method read as a property", &counter, u"Count", DISPATCH_PROPERTYGET, {}, DISP_E_EXCEPTION, -1},
      {"indexed access", &account, u"Item", DISPATCH_PROPERTYGET, {2}, S_OK, 20},
      {"PROPERTYPUTREF alone", &account, u"Balance", DISPATCH_PROPERTYPUTREF, {1}, E_FAIL, -1},
      {"no flags", &account, u"Balance", 0, {}, E_FAIL, -1},
  };
  for (const Case& k : cases) {
    std::vector<VARIANT> args;
    for (LONG v : k.args) args.push_back(I4(v));
    Outcome o;
    // Reading a method as a property gives DISP_E_EXCEPTION, while PROPERTYPUTREF alone or no
    // flags give E_FAIL.
    Call(k.target->dispatch, Id(k.target->dispatch, k.name), k.flags, args, &o);
    EXPECT_EQ(o.hr, k.hr) << k.what;
    if (k.result >= 0) {
      EXPECT_EQ(o.result.vt, VT_I4) << k.what;
      EXPECT_EQ(o.result.lVal, k.result) << k.what;
    }
  }
  // Item(2) recorded 2 and answered 2 * 10 = 20.
  EXPECT_EQ(a->itemIndex, 2);
  Unserve(account);
  Unserve(counter);
}

TEST_F(InvokeTest, PropertyWritesThroughAccessesAndIndexedAssigns) {
  Served s = Serve("InvokeAccount");
  auto* a = host::ObjectAs<invoketest::Account>(s.object);
  {
    // Prop(1) = 5: the assign gets the value first, then the index.
    Outcome o;
    // In caller order the index 1 comes first and the value 5 last; reversal puts 5 at rgvarg[0],
    // the slot named DISPID_PROPERTYPUT.
    Call(s.dispatch, Id(s.dispatch, u"Prop"), DISPATCH_PROPERTYPUT, {I4(1), I4(5)}, &o, true);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(a->propValue, 5);
    EXPECT_EQ(a->propIndex, 1);
  }
  {
    // A write of a name that is only an access reads it, stores nothing and succeeds.
    Outcome o;
    VARIANT v = Str(u"other");
    Call(s.dispatch, Id(s.dispatch, u"ReadOnly"), DISPATCH_PROPERTYPUT, {v}, &o, true);
    VariantClear(&v);
    EXPECT_EQ(o.hr, S_OK);
  }
  Unserve(s);
}

TEST_F(InvokeTest, ExtraArgumentsGoToTheDefaultMemberOfTheValueRead) {
  Served s = Serve("InvokeShelf");
  Outcome o;
  // Items takes no arguments, so the 3 goes to Item of the shelf it answers: 3 * 100 = 300.
  Call(s.dispatch, Id(s.dispatch, u"Items"), DISPATCH_PROPERTYGET, {I4(3)}, &o);
  ASSERT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.result.vt, VT_I4);
  EXPECT_EQ(o.result.lVal, 300);
  Unserve(s);
}

TEST_F(InvokeTest, DispidValueDeclaresTheBaseDefaultForTheWholeClass) {
  Served first = Serve("InvokePlain");
  Outcome o;
  // InvokePlain has no default member, yet DISPID_VALUE succeeds and answers the class name.
  Call(first.dispatch, DISPID_VALUE, DISPATCH_PROPERTYGET, {}, &o);
  ASSERT_EQ(o.hr, S_OK);
  ASSERT_EQ(o.result.vt, VT_BSTR);
  EXPECT_EQ(Narrow(o.result.bstrVal), "INVOKEPLAIN");
  Usual other = host::CreateInstance("InvokePlain");
  // A new instance, never served, also has the DefaultValueDefinition access, so it was added to
  // the class, not to one object.
  EXPECT_TRUE(host::IsAccess(other, host::Sym("DefaultValueDefinition")));
  EXPECT_EQ(host::IVarGet(other, "AsString").GetString(), "INVOKEPLAIN");
  // A class with its own default member keeps it.
  Served shelf = Serve("InvokeShelf");
  Outcome item;
  // The shelf's own default, Item, handles DISPID_VALUE: 4 * 100 = 400.
  Call(shelf.dispatch, DISPID_VALUE, DISPATCH_PROPERTYGET, {I4(4)}, &item);
  ASSERT_EQ(item.hr, S_OK);
  EXPECT_EQ(item.result.lVal, 400);
  Unserve(first);
  Unserve(shelf);
}

TEST_F(InvokeTest, VirtualServicesReachNoMethodNoIVarGetNoIVarPut) {
  Served s = Serve("InvokeCatchall");
  auto* c = host::ObjectAs<invoketest::Catchall>(s.object);
  // Catchall has no member named Anything, yet GetIDsOfNames hands out a DISPID for it.
  const DISPID id = Id(s.dispatch, u"Anything");
  {
    Outcome o;
    Call(s.dispatch, id, DISPATCH_METHOD, {I4(1), I4(2)}, &o);
    ASSERT_EQ(o.hr, S_OK);
    // NoMethod answered the method name, upper-cased.
    EXPECT_EQ(Narrow(o.result.bstrVal), "ANYTHING");
    // The call's arguments, then the DISPID.
    host::Array got = c->lastArgs.GetArray();
    ASSERT_EQ(got.Len(), 3u);
    EXPECT_EQ(got.Get(1).GetLong(), 1);
    EXPECT_EQ(got.Get(2).GetLong(), 2);
    EXPECT_EQ(got.Get(3).GetLong(), id);
  }
  {
    Outcome o;
    // A property get of the same DISPID goes to NoIVarGet.
    Call(s.dispatch, id, DISPATCH_PROPERTYGET, {}, &o);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(Narrow(o.result.bstrVal), "get:ANYTHING");
  }
  {
    Outcome o;
    // A property put goes to NoIVarPut, which receives 77 as its value.
    Call(s.dispatch, id, DISPATCH_PROPERTYPUT, {I4(77)}, &o, true);
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(c->lastPut.GetLong(), 77);
  }
  Unserve(s);
}

TEST_F(InvokeTest, HostErrorBecomesAutomationException) {
  Served s = Serve("InvokeAccount");
  Outcome o;
  Call(s.dispatch, Id(s.dispatch, u"Fail"), DISPATCH_METHOD, {}, &o);
  EXPECT_EQ(o.hr, DISP_E_EXCEPTION);
  // wCode is 1000 with scode 0, and argErr is set to 0; the source names the object and service in
  // upper case after a fixed prefix, and the description carries the host error text.
  EXPECT_EQ(o.info.wCode, 1000);
  EXPECT_EQ(o.info.scode, 0);
  EXPECT_EQ(o.argErr, 0u);
  EXPECT_EQ(o.Source().rfind("Error in ActiveX Server:", 0), 0u) << o.Source();
  EXPECT_NE(o.Source().find("  Object:INVOKEACCOUNT  Service: FAIL"), std::string::npos) << o.Source();
  EXPECT_NE(o.Description().find("the account is closed"), std::string::npos) << o.Description();
  // A name found in the table but not served: the description says so.
  Served counter = Serve("InvokeCounter");
  Outcome missing;
  // Count is found on InvokeCounter, but only as a method, so a put raises an exception with a
  // description.
  Call(counter.dispatch, Id(counter.dispatch, u"Count"), DISPATCH_PROPERTYPUT, {I4(1)}, &missing, true);
  EXPECT_EQ(missing.hr, DISP_E_EXCEPTION);
  EXPECT_FALSE(missing.Description().empty());
  Unserve(s);
  Unserve(counter);
}

TEST_F(InvokeTest, UnknownDispidsAnswerMemberNotFoundUntouched) {
  Served s = Serve("InvokeAccount");
  // DISPIDs never handed out, whether positive, near 0x70000000 or negative, leave EXCEPINFO and
  // argErr untouched.
  for (DISPID id : {DISPID(0x70000000), DISPID(0x70000FFF), DISPID(5), DISPID(-7)}) {
    Outcome o;
    Call(s.dispatch, id, DISPATCH_METHOD, {}, &o);
    EXPECT_EQ(o.hr, DISP_E_MEMBERNOTFOUND) << id;
    EXPECT_EQ(o.info.wCode, 0);
    EXPECT_EQ(o.argErr, 12345u);
  }
  Unserve(s);
}

TEST_F(InvokeTest, ByReferenceArgumentsAreWrittenBackOnlyWhenChanged) {
  Served s = Serve("InvokeAccount");
  const DISPID twice = Id(s.dispatch, u"Twice");
  const DISPID keep = Id(s.dispatch, u"Keep");
  const DISPID fill = Id(s.dispatch, u"Fill");
  {
    // "" becomes "abc".
    BSTR text = SysAllocString(reinterpret_cast<const OLECHAR*>(u""));
    Outcome o;
    // Because the BSTR came by reference, Fill's change replaces the caller's text with abc.
    Call(s.dispatch, fill, DISPATCH_METHOD, {Ref(VT_BSTR, &text)}, &o);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(Narrow(text), "abc");
    SysFreeString(text);
  }
  {
    // Left as it was: the caller's BSTR is the very same pointer.
    BSTR text = SysAllocString(reinterpret_cast<const OLECHAR*>(u"same"));
    BSTR before = text;
    Outcome o;
    // Keep changes nothing, so no write-back happens and the pointer stays the same.
    Call(s.dispatch, keep, DISPATCH_METHOD, {Ref(VT_BSTR, &text)}, &o);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(text, before);
    SysFreeString(text);
  }
  {
    LONG n = 21;
    SHORT sh = -4;
    VARIANT_BOOL flag = VARIANT_TRUE;
    double d = 1.25;
    BSTR text = SysAllocString(reinterpret_cast<const OLECHAR*>(u"ab"));
    VARIANT inner = I4(8);
    Outcome o;
    // Each value is written back in its own VARTYPE: 21 to 42, -4 to -8 as VT_I2, true to false,
    // 1.25 to 2.5, ab to abab, and the inner VARIANT 8 to 16, still VT_I4.
    Call(s.dispatch, twice, DISPATCH_METHOD,
         {Ref(VT_I4, &n), Ref(VT_I2, &sh), Ref(VT_BOOL, &flag), Ref(VT_R8, &d), Ref(VT_BSTR, &text),
          Ref(VT_VARIANT, &inner)},
         &o);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(sh, -8);
    EXPECT_EQ(flag, VARIANT_FALSE);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(Narrow(text), "abab");
    EXPECT_EQ(inner.vt, VT_I4);
    EXPECT_EQ(inner.lVal, 16);
    SysFreeString(text);
  }
  Unserve(s);
}

TEST_F(InvokeTest, ByReferenceArraysAndObjects) {
  Served s = Serve("InvokeAccount");
  const DISPID twice = Id(s.dispatch, u"Twice");
  const DISPID keep = Id(s.dispatch, u"Keep");
  for (DISPID method : {twice, keep}) {
    // A 2 by 2 array of VARIANTs, lower bound 0: Twice sets element (1, 1) of the host array to 99.
    SAFEARRAYBOUND b[2] = {{2, 0}, {2, 0}};
    // Element (i, j) holds 10 * i + j, so (0, 0) is 0 and (1, 1) is 11.
    SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 2, b);
    for (LONG i = 0; i < 2; ++i)
      for (LONG j = 0; j < 2; ++j) {
        LONG idx[2] = {i, j};
        VARIANT v = I4(10 * i + j);
        SafeArrayPutElement(psa, idx, &v);
      }
    SAFEARRAY* before = psa;
    Outcome o;
    Call(s.dispatch, method, DISPATCH_METHOD, {Ref(VT_ARRAY | VT_VARIANT, &psa)}, &o);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(psa, before);  // filled in place, never replaced
    LONG first[2] = {0, 0};
    VARIANT e;
    VariantInit(&e);
    SafeArrayGetElement(psa, first, &e);
    // Host element 1 of the first inner array is element (0, 0), which only Twice sets to 99; (1,
    // 1) stays 11 in both runs.
    EXPECT_EQ(e.lVal, method == twice ? 99 : 0);
    LONG last[2] = {1, 1};
    SafeArrayGetElement(psa, last, &e);
    EXPECT_EQ(e.lVal, 11);
    SafeArrayDestroy(psa);
  }
  {
    // An object argument replaced by the method: the caller's old reference is released, the new
    // pointer carries its own.
    Served other = Serve("InvokePlain");
    IDispatch* slot = other.dispatch;
    // The extra AddRef stands for the caller's reference in slot; the AddRef and Release pair
    // reads the count without changing it.
    slot->AddRef();
    const ULONG countBefore = slot->AddRef() - 1;
    slot->Release();
    Outcome o;
    Call(s.dispatch, Id(s.dispatch, u"Swap"), DISPATCH_METHOD, {Ref(VT_DISPATCH, &slot)}, &o);
    EXPECT_EQ(o.hr, S_OK);
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot, other.dispatch);
    EXPECT_EQ(host::Symbol2String(host::ClassName(host::Usual(kordal::AssociateOfPointer(slot)))), "INVOKEPLAIN");
    slot->Release();
    // After a forced collection the old object's count must be one lower, showing that the
    // write-back released the caller's reference.
    host::CollectForced();
    const ULONG countAfter = other.dispatch->AddRef() - 1;
    other.dispatch->Release();
    EXPECT_EQ(countAfter, countBefore - 1);
    Unserve(other);
  }
  Unserve(s);
}

TEST_F(InvokeTest, ArgumentsThatCannotBeConvertedAreRefusedWithTheirIndex) {
  Served s = Serve("InvokeAccount");
  const DISPID echo = Id(s.dispatch, u"Echo");
  struct Case {
    const char* what;
    VARIANT bad;
    HRESULT hr;
  };
  VARIANT i8;
  VariantInit(&i8);
  i8.vt = VT_I8;
  VARIANT err;
  VariantInit(&err);
  err.vt = VT_ERROR;
  err.scode = E_ACCESSDENIED;
  // A by-reference VARIANT with a null pointer is expected to give E_INVALIDARG, and VT_ERROR's
  // scode becomes the HRESULT itself.
  VARIANT nullRef = Ref(VT_I4, nullptr);
  VARIANT unknownType;
  VariantInit(&unknownType);
  unknownType.vt = 0x0FFF;
  const Case cases[] = {
      {"VT_I8", i8, DISP_E_BADVARTYPE},
      {"unlisted type word", unknownType, DISP_E_BADVARTYPE},
      {"VT_ERROR with a code", err, E_ACCESSDENIED},
      {"by reference to nothing", nullRef, E_INVALIDARG},
  };
  for (const Case& k : cases) {
    Outcome o;
    // The bad one is the second of three arguments: index 1 in rgvarg as well.
    Call(s.dispatch, echo, DISPATCH_METHOD, {I4(1), k.bad, I4(3)}, &o);
    EXPECT_EQ(o.hr, k.hr) << k.what;
    // The middle of three arguments is index 1 in rgvarg as well, so argErr is 1 either way.
    EXPECT_EQ(o.argErr, 1u) << k.what;
    // A refused call produces no result.
    EXPECT_EQ(o.result.vt, VT_EMPTY) << k.what;
  }
  Unserve(s);
}

TEST_F(InvokeTest, HostileDispparamsAreRefused) {
  Served s = Serve("InvokeAccount");
  const DISPID echo = Id(s.dispatch, u"Echo");
  VARIANT result;
  VariantInit(&result);
  // A null DISPPARAMS, or a count of 3 with no array, answers E_INVALIDARG; null EXCEPINFO and
  // argErr pointers are accepted.
  EXPECT_EQ(s.dispatch->Invoke(echo, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr), E_INVALIDARG);
  DISPPARAMS noArray{nullptr, nullptr, 3, 0};
  EXPECT_EQ(s.dispatch->Invoke(echo, IID_NULL, 0, DISPATCH_METHOD, &noArray, &result, nullptr, nullptr), E_INVALIDARG);
  // 129 arguments with one by reference.
  std::vector<VARIANT> many(129);
  for (auto& v : many) v = I4(1);
  LONG n = 0;
  // With one of the 129 arguments by reference, Invoke refuses the count; all 129 by value pass.
  many[5] = Ref(VT_I4, &n);
  DISPPARAMS p{many.data(), nullptr, UINT(many.size()), 0};
  EXPECT_EQ(s.dispatch->Invoke(echo, IID_NULL, 0, DISPATCH_METHOD, &p, &result, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  // 129 by value are fine.
  many[5] = I4(1);
  EXPECT_EQ(s.dispatch->Invoke(echo, IID_NULL, 0, DISPATCH_METHOD, &p, &result, nullptr, nullptr), S_OK);
  // The result holds Echo's answer, which must be cleared.
  VariantClear(&result);
  Unserve(s);
}

TEST_F(InvokeTest, TypeInfoIsNotImplemented) {
  Served s = Serve("InvokeAccount");
  UINT count = 77;
  // Both type-info calls answer E_NOTIMPL and leave their outputs as set, seen through the 77 and
  // 0x1 values.
  EXPECT_EQ(s.dispatch->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(count, 77u);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
  EXPECT_EQ(s.dispatch->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, reinterpret_cast<ITypeInfo*>(0x1));
  Unserve(s);
}

TEST_F(InvokeTest, CollectOnEveryObjectCall) {
  Served s = Serve("InvokeAccount");
  kordal::Globals().glCollectOnEveryObjectCall = true;
  // With collection on every call, both the plain and forced kinds still let the read succeed with
  // 42.
  for (bool forced : {false, true}) {
    kordal::Globals().glCallCollectionType = forced;
    Outcome o;
    Call(s.dispatch, Id(s.dispatch, u"Count"), DISPATCH_PROPERTYGET, {}, &o);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.result.lVal, 42);
  }
  // Switched back off here because SetUp resets only glPunt.
  kordal::Globals().glCollectOnEveryObjectCall = false;
  kordal::Globals().glCallCollectionType = false;
  Unserve(s);
}

}  // namespace
