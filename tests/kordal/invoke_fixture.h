// Shared set-up of the conversion and Invoke tests: host classes served through ActiveXServer
// (an account with accesses, assigns, fields and methods; a list whose default member is its
// access Item; a class that takes unknown names) and a small Invoke driver that builds DISPPARAMS
// in the caller's order and frees what it put into them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/base/globals.h"
#include "kordal/com_objects.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_object.h"
#include "kordal/objects/dispatch_object.h"

namespace invoketest {

// Fields record what the served members received, so tests read the effects through ObjectAs.
class Account : public host::Object {
 public:
  int32_t balance = 0;
  std::string Name;
  // propValue and propIndex take the Prop assign's two arguments in the order it receives them.
  int32_t propValue = 0, propIndex = 0;
  // The last index the Item access received.
  int32_t itemIndex = 0;
  host::Usual lastNoMethod;  // the arguments NoMethod received
};

// Items (an access with no arguments) answers an Account-like object whose default member is Item.
class Shelf : public host::Object {
 public:
  // The last index the shelf's Item access received.
  int32_t lastItem = 0;
};

// Count is a method here, an access on Account.
class Counter : public host::Object {};

// No default member of its own.
class Plain : public host::Object {};

// lastArgs holds a copy of NoMethod's arguments; lastPut holds the value NoIVarPut received.
class Catchall : public host::Object {
 public:
  host::Usual lastArgs;
  host::Usual lastPut;
};

// call_once keeps the class definitions to one per process, although every test's SetUp calls
// this.
inline void RegisterInvokeClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::ClassDef<Account>("InvokeAccount")
        .Access("Balance", [](Account& a) { return a.balance; })
        .Assign("Balance", [](Account& a, int32_t v) { return a.balance = v; })
        .Field("Name", &Account::Name)
        .Access("Count", [](Account&) { return 42; })
        .Access("ReadOnly", [](Account&) { return std::string("fixed"); })
        .Access("Item", 1,
                [](Account& a, host::Args x) { return a.itemIndex = x.At(0).GetLong(), x.At(0).GetLong() * 10; })
        .Assign("Prop",
                [](Account& a, int32_t value, int32_t index) {
                  a.propValue = value;
                  a.propIndex = index;
                  return value;
                })
        .Method("Deposit",
                [](Account& a, int32_t n, const std::string& memo, double rate) {
                  // The rate is truncated by static_cast: Deposit(5, "abc", 2.5) adds 5 + 3 + 2 =
                  // 10.
                  a.balance += n + static_cast<int32_t>(memo.size()) + static_cast<int32_t>(rate);
                  return a.balance;
                })
        .Method("Fill",
                [](Account&, host::Args x) {
                  // Fill writes abc into its first argument, which reaches the caller only when
                  // passed by reference.
                  x.Set(0, host::Usual("abc"));
                  return host::Usual();
                })
        .Method("Echo", [](Account&, host::Args x) { return x.At(0); })
        .Method("Keep", [](Account&, host::Args) { return host::Usual(); })
        .Method("Swap",
                [](Account&, host::Args x) {
                  x.Set(0, host::CreateInstance("InvokePlain"));
                  return host::Usual();
                })
        .Method("Twice",
                [](Account&, host::Args x) {
                  // Each argument changes by type: longs doubled, strings repeated, logicals
                  // negated, floats doubled; for an array, 99 goes into element 1 of its first
                  // inner array, or into its own element 1 when that is not an array.
                  for (size_t i = 0; i < x.size(); ++i) {
                    const host::Usual& v = x.At(i);
                    if (v.Is(host::Tag::Long)) x.Set(i, host::Usual(v.GetLong() * 2));
                    if (v.IsString()) x.Set(i, host::Usual(std::string(v.GetString()) + std::string(v.GetString())));
                    if (v.IsLogic()) x.Set(i, host::Usual(!v.GetLogic()));
                    if (v.Is(host::Tag::Float)) x.Set(i, host::Usual(v.GetFloat() * 2));
                    if (v.IsArray()) {
                      host::Array a = v.GetArray();
                      if (a.Len() > 0 && a.Get(1).IsArray()) {
                        host::Array inner = a.Get(1).GetArray();
                        inner.Put(1, host::Usual(99));
                      } else if (a.Len() > 0) {
                        a.Put(1, host::Usual(99));
                      }
                    }
                  }
                  return host::Usual();
                })
        .Method("Fail",
                [](Account&) {
                  host::RaiseError(host::EG_ARG, "the account is closed");
                  return host::Usual();
                })
        .Method("Self", [](Account& a) { return host::Usual(static_cast<host::Object*>(&a)); });
    host::ClassDef<Shelf>("InvokeShelf")
        .Access("Items", [](Shelf&) { return host::CreateInstance("InvokeShelf"); })
        .Access("Item", 1, [](Shelf& s, int32_t i) { return s.lastItem = i, i * 100; })
        .Access("DefaultValueDefinition", [](Shelf&) { return host::Sym("Item"); });
    // InvokePlain defines no DefaultValueDefinition of its own.
    host::ClassDef<Plain>("InvokePlain").Method("Nothing", [](Plain&) { return 0; });
    host::ClassDef<Counter>("InvokeCounter").Method("Count", [](Counter&) { return 7; });
    host::ClassDef<Catchall>("InvokeCatchall")
        .Method("NoMethod",
                [](Catchall& c, host::Args x) {
                  // NoMethod copies every argument into a new array and answers the missing
                  // method's name as text.
                  host::Array a = host::Array::New(0);
                  for (size_t i = 0; i < x.size(); ++i) a.Append(x.At(i));
                  c.lastArgs = host::Usual(a);
                  return host::Usual(std::string(host::Symbol2String(host::NoMethodName())));
                })
        .Method("NoIVarGet",
                [](Catchall&, host::Args x) {
                  // NoIVarGet answers get: followed by the requested name.
                  return host::Usual(std::string("get:") + std::string(host::Symbol2String(x.At(0).GetSymbol())));
                })
        .Method("NoIVarPut", [](Catchall& c, host::Args x) {
          // The first argument is the name and the second the value, which is kept and answered.
          c.lastPut = x.At(1);
          return x.At(1);
        });
  });
}

// Arguments in the caller's order; Call reverses them into rgvarg as a client does.
class InvokeTest : public ::testing::Test {
 protected:
  // Registers the classes, rebuilds the interface table with the seven interfaces used here, and
  // turns glPunt off.
  void SetUp() override {
    RegisterInvokeClasses();
    kordal::ResetInterfaceSymbols();
    for (const char* name : {"IUnknown", "IDispatch", "IClassFactory", "IExternalConnection", "IEnumVARIANT",
                             "IParseDisplayName", "IMalloc"})
      kordal::KordalRegisterCOMInterface(host::Sym(name));
    kordal::Globals().glPunt = false;
  }

  // The COMObject's own interface pointer, treated as IUnknown.
  static void* Identity(const host::Usual& o) { return host::ObjectAs<kordal::COMObject>(o)->InterfacePtr(); }
  // The pointer QueryInterface returns carries a reference that Unserve releases.
  static IDispatch* DispatchOf(const host::Usual& o) {
    void* p = nullptr;
    EXPECT_EQ(static_cast<IUnknown*>(Identity(o))->QueryInterface(IID_IDispatch, &p), S_OK);
    return static_cast<IDispatch*>(p);
  }

  struct Served {
    host::Usual object;
    host::Usual server;
    IDispatch* dispatch = nullptr;
  };
  // Wraps a new host object of class cls in an ActiveXServer and keeps its IDispatch.
  static Served Serve(std::string_view cls) {
    Served s;
    s.object = host::CreateInstance(cls);
    s.server = host::CreateInstance("ActiveXServer", s.object);
    s.dispatch = DispatchOf(s.server);
    return s;
  }
  // Releases the IDispatch from DispatchOf, then the server's identity pointer once.
  static void Unserve(Served& s) {
    if (s.dispatch) s.dispatch->Release();
    static_cast<IUnknown*>(Identity(s.server))->Release();
    s.dispatch = nullptr;
  }
  // Looks up one name with LCID 0; on failure the expectation fails and DISPID_UNKNOWN is
  // returned.
  static DISPID Id(IDispatch* d, const char16_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id), S_OK);
    return id;
  }

  // Owns Invoke's outputs and frees them on destruction; argErr starts at 12345 so a test can tell
  // whether Invoke wrote it.
  struct Outcome {
    HRESULT hr = E_UNEXPECTED;
    VARIANT result;
    EXCEPINFO info;
    UINT argErr = 12345;
    Outcome() {
      VariantInit(&result);
      std::memset(&info, 0, sizeof info);
    }
    ~Outcome() {
      VariantClear(&result);
      SysFreeString(info.bstrSource);
      SysFreeString(info.bstrDescription);
    }
    std::string Source() const { return Text(info.bstrSource); }
    std::string Description() const { return Text(info.bstrDescription); }
    // Each UTF-16 unit is truncated to a char, enough for the ASCII texts here; a null BSTR gives
    // empty text.
    static std::string Text(BSTR b) {
      std::string s;
      for (UINT i = 0; b != nullptr && i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
      return s;
    }
  };

  // args in the caller's order (first argument first); they are not cleared here.
  static void Call(IDispatch* d, DISPID id, WORD flags, std::vector<VARIANT> args, Outcome* out,
                   bool namedPut = false) {
    // DISPPARAMS holds arguments last first: caller order {a, b, c} becomes rgvarg {c, b, a}.
    std::vector<VARIANT> rg(args.rbegin(), args.rend());
    DISPID named = DISPID_PROPERTYPUT;
    // namedPut adds the single named argument DISPID_PROPERTYPUT, which Automation property puts
    // carry.
    DISPPARAMS p{rg.empty() ? nullptr : rg.data(), namedPut ? &named : nullptr, UINT(rg.size()), namedPut ? 1u : 0u};
    out->hr = d->Invoke(id, IID_NULL, 0, flags, &p, &out->result, &out->info, &out->argErr);
  }
  static VARIANT I4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }
  static VARIANT R8(double v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
  }
  // The BSTR is allocated here, and the caller must clear the VARIANT.
  static VARIANT Str(const char16_t* s) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(s));
    return x;
  }
  // The VARIANT points at the caller's storage p, which must outlive the call.
  static VARIANT Ref(VARTYPE t, void* p) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VARTYPE(VT_BYREF | t);
    x.byref = p;
    return x;
  }
  static std::string Narrow(BSTR b) { return Outcome::Text(b); }
};

}  // namespace invoketest
