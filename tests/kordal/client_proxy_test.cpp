// The automation proxy against a recording C++ server: DISPID caches, argument rules (omitted
// and trailing nils, limits), property writes with indexes, by-reference write-back (typed
// variables included), remote exceptions, ClassName/AsString, and reference counts after the
// proxies are collected. Host code reaches the proxy only late-bound (Send, IVarGet, IVarPut).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/base/globals.h"
#include "kordal/base/ole_error.h"
#include "kordal/com_objects.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/dispatch_object.h"
#include "recording_server.h"

namespace {

using host::Usual;
using proxytest::RecordingDispatch;

// Collects the errors raised while it lives; its handler returns, so the raiser goes on.
class CaughtErrors {
 public:
  // Installs the recording block and keeps the block it replaced, which the destructor restores,
  // so each instance affects only its own scope.
  CaughtErrors() {
    old_ = host::ErrorBlock(host::MakeBlock([this](host::Args a) {
      errors.push_back(a.At(0));
      return Usual();
    }));
  }
  ~CaughtErrors() { host::ErrorBlock(old_); }
  std::vector<Usual> errors;
  // Answers null when nothing was raised; otherwise it answers the last error as a
  // KordalOLEBaseError.
  const kordal::KordalOLEBaseError* Last() const {
    return errors.empty() ? nullptr : host::ObjectAs<kordal::KordalOLEBaseError>(errors.back());
  }

 private:
  Usual old_;
};

// Every test talks to one RecordingDispatch through a proxy made in SetUp. The recorder's call
// list, asked names and reference count are what the tests inspect.
class ClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Interface symbols are reset and the five standard interfaces registered anew, so each test
    // starts from the same table.
    kordal::ResetInterfaceSymbols();
    for (const char* name : {"IUnknown", "IDispatch", "IClassFactory", "IExternalConnection", "IEnumVARIANT"})
      kordal::KordalRegisterCOMInterface(host::Sym(name));
    kordal::Globals().glPunt = false;
    // The extra reference is the one CreateIDispatch takes over, so the recorder's count can go
    // back to 1 once the proxy is gone.
    server_.AddRef();
    proxy_ = kordal::CreateIDispatch(&server_);  // takes over the reference
    ASSERT_TRUE(proxy_.IsObject());
  }
  void TearDown() override {
    // The order matters. The proxy is dropped, the recorder's held arguments are cleared, and
    // collection is forced, so every wrapper still holding the recorder is freed before the count
    // is checked and COM is shut down.
    proxy_ = Usual();
    server_.Forget();  // the recorder's copies of object arguments hold references
    host::CollectForced();
    EXPECT_EQ(server_.refs.load(), 1u) << "the proxy gave back every reference it held";
    CoUninitialize();
  }
  // Reaches the C++ side of the proxy to change settings such as enableDISPIDCache and
  // passUsualAsVariant.
  kordal::IDispatch_& Proxy() { return *host::ObjectAs<kordal::IDispatch_>(proxy_); }
  const proxytest::RecordedCall& LastCall() { return server_.calls.back(); }

  RecordingDispatch server_;
  Usual proxy_;
};

// ---- DISPID caches ---------------------------------------------------------------------------

TEST_F(ClientProxyTest, NamesAreAskedOncePerCacheAndEveryTimeWithoutCache) {
  // Names are sent upper-cased, so Add and add share one cache entry and the recorder is asked for
  // ADD only once.
  EXPECT_EQ(host::Send(proxy_, "Add", 1, 2).GetLong(), 3);
  EXPECT_EQ(host::Send(proxy_, "add", 4).GetLong(), 4);
  EXPECT_EQ(server_.asked, (std::vector<std::string>{"ADD"})) << "the second call of a name uses the cache";

  // A property read of the same name has a cache of its own.
  host::IVarGet(proxy_, "Add");
  // The property read asks again because it has a separate cache, and the second read reuses it.
  EXPECT_EQ(server_.asked.size(), 2u);
  host::IVarGet(proxy_, "Add");
  EXPECT_EQ(server_.asked.size(), 2u);
  // And so has a property write.
  host::IVarPut(proxy_, "Name", "x");
  host::IVarPut(proxy_, "Name", "y");
  EXPECT_EQ(server_.asked, (std::vector<std::string>{"ADD", "ADD", "NAME"}));

  // With the cache off, the recorder is asked for ADD on each of the two calls.
  Proxy().enableDISPIDCache = false;
  server_.Forget();
  host::Send(proxy_, "Add", 1);
  host::Send(proxy_, "Add", 1);
  EXPECT_EQ(server_.asked, (std::vector<std::string>{"ADD", "ADD"}));
}

// A name the server does not know raises DISP_E_MEMBERNOTFOUND through the error block, answers
// nil and never reaches Invoke.
TEST_F(ClientProxyTest, UnknownNameRaisesMemberNotFoundAndReturnsNil) {
  CaughtErrors caught;
  const Usual r = host::Send(proxy_, "NoSuchThing", 1);
  EXPECT_TRUE(r.IsNil());
  ASSERT_NE(caught.Last(), nullptr);
  EXPECT_EQ(caught.Last()->hresult, DISP_E_MEMBERNOTFOUND);
  EXPECT_TRUE(server_.calls.empty());
  // Not remembered: the next call asks again.
  host::Send(proxy_, "NoSuchThing");
  // Two asks in all, because a failed lookup leaves no cache entry.
  EXPECT_EQ(server_.asked.size(), 2u);
}

// ---- arguments -----------------------------------------------------------------------------

struct ArgCase {
  // Shown in failure messages to name the case.
  const char* label;
  std::vector<Usual> args;                     // caller's order
  std::vector<std::pair<VARTYPE, LONG>> sent;  // VT and (for I4/ERROR) payload, caller's order
};

// A nil before a later argument is sent as VT_ERROR with DISP_E_PARAMNOTFOUND, while a nil in the
// final position goes as VT_EMPTY. So (nil, nil, 3, nil) gives two omitted arguments, an I4 3 and
// an empty.
TEST_F(ClientProxyTest, OmittedAndTrailingNilArguments) {
  const std::vector<ArgCase> cases = {
      {"(1, nil)", {1, Usual()}, {{VT_I4, 1}, {VT_EMPTY, 0}}},
      {"(nil, 2)", {Usual(), 2}, {{VT_ERROR, DISP_E_PARAMNOTFOUND}, {VT_I4, 2}}},
      {"(1, nil, 3)", {1, Usual(), 3}, {{VT_I4, 1}, {VT_ERROR, DISP_E_PARAMNOTFOUND}, {VT_I4, 3}}},
      {"(nil, nil, 3, nil)",
       {Usual(), Usual(), 3, Usual()},
       {{VT_ERROR, DISP_E_PARAMNOTFOUND}, {VT_ERROR, DISP_E_PARAMNOTFOUND}, {VT_I4, 3}, {VT_EMPTY, 0}}},
      {"()", {}, {}},
  };
  for (const ArgCase& c : cases) {
    server_.Forget();
    std::vector<Usual> args = c.args;
    // Building Args from the vector sends exactly the listed count, trailing nils included.
    host::Send(proxy_, host::Sym("Record"), host::Args(args.data(), args.size()));
    ASSERT_EQ(server_.calls.size(), 1u) << c.label;
    const auto& call = LastCall();
    EXPECT_EQ(call.flags, DISPATCH_METHOD) << c.label;
    EXPECT_TRUE(call.named.empty()) << c.label;
    ASSERT_EQ(call.args.size(), c.sent.size()) << c.label;
    // Arguments are compared position by position in the caller's order, with the payload checked
    // only for I4 and ERROR.
    for (size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(call.args[i].vt, c.sent[i].first) << c.label << " argument " << i + 1;
      if (c.sent[i].first == VT_I4) EXPECT_EQ(call.args[i].lVal, c.sent[i].second) << c.label;
      if (c.sent[i].first == VT_ERROR) EXPECT_EQ(call.args[i].scode, c.sent[i].second) << c.label;
    }
  }
}

// 65 arguments are refused with DISP_E_BADPARAMCOUNT before Invoke; 64 are sent, and Add sums them
// to 64.
TEST_F(ClientProxyTest, ArgumentsBeyondSixtyFourAreRefusedBeforeAnyCall) {
  std::vector<Usual> args(65, Usual(1));
  CaughtErrors caught;
  const Usual r = host::Send(proxy_, host::Sym("Add"), host::Args(args.data(), args.size()));
  EXPECT_TRUE(r.IsNil());
  ASSERT_NE(caught.Last(), nullptr);
  EXPECT_EQ(caught.Last()->hresult, DISP_E_BADPARAMCOUNT);
  EXPECT_TRUE(server_.calls.empty());

  args.resize(64);
  EXPECT_EQ(host::Send(proxy_, host::Sym("Add"), host::Args(args.data(), args.size())).GetLong(), 64);

  // GetIDsOfNames: at most 64 names, refused before the remote object is asked.
  host::Array names = host::Array::New();
  // 65 names, one more than GetIDsOfNames takes.
  for (int i = 0; i < 65; ++i) names.Append("Add");
  Usual ids;
  server_.Forget();
  Usual r2 = host::Send(proxy_, "GetIDsOfNames", Usual::Ptr(nullptr), names, 65, 2048, Usual::Ref(ids));
  // The refused call answers E_INVALIDARG, asks the recorder nothing and still sets ids to an
  // empty array.
  EXPECT_EQ(r2.GetLong(), E_INVALIDARG);
  EXPECT_TRUE(server_.asked.empty());
  ASSERT_TRUE(ids.IsArray());
  EXPECT_EQ(ids.GetArray().Len(), 0u);
  // With two names, the ids come back in a host array read from index 1, in the order the names
  // were given.
  r2 = host::Send(proxy_, "GetIDsOfNames", Usual::Ptr(nullptr), host::Array::Of({"Name", "Fill"}), 2, 2048,
                  Usual::Ref(ids));
  EXPECT_EQ(r2.GetLong(), S_OK);
  ASSERT_EQ(ids.GetArray().Len(), 2u);
  EXPECT_EQ(ids.GetArray().Get(1).GetLong(), proxytest::kName);
  EXPECT_EQ(ids.GetArray().Get(2).GetLong(), proxytest::kFill);
}

// A code block has no VARIANT form, so the call raises DISP_E_BADVARTYPE naming ADD as the
// routine, and nothing reaches the server.
TEST_F(ClientProxyTest, ArgumentWithoutVariantFormGoesToExceptionHandler) {
  CaughtErrors caught;
  const Usual block = host::MakeBlock([](host::Args) { return Usual(); });
  const Usual r = host::Send(proxy_, "Add", 1, block);
  EXPECT_TRUE(r.IsNil());
  ASSERT_NE(caught.Last(), nullptr);
  EXPECT_EQ(caught.Last()->hresult, DISP_E_BADVARTYPE);
  EXPECT_EQ(caught.Last()->Description, "Invalid argument type");
  EXPECT_EQ(host::Symbol2String(caught.Last()->FuncSym), "ADD");
  EXPECT_TRUE(server_.calls.empty());
}

// ---- properties --------------------------------------------------------------------------------

TEST_F(ClientProxyTest, PropertyWritesCarryIndexesFirstAndTheNamedArgument) {
  // A plain write is sent as DISPATCH_PROPERTYPUT with the one named DISPID_PROPERTYPUT, while the
  // read-back carries no named argument.
  host::IVarPut(proxy_, "Name", "written");
  EXPECT_EQ(server_.name, "written");
  EXPECT_EQ(LastCall().flags, DISPATCH_PROPERTYPUT);
  EXPECT_EQ(LastCall().named, (std::vector<DISPID>{DISPID_PROPERTYPUT}));
  EXPECT_EQ(host::AsString(host::IVarGet(proxy_, "Name")), "written");
  EXPECT_EQ(LastCall().flags, DISPATCH_PROPERTYGET);
  EXPECT_TRUE(LastCall().named.empty());

  // IVarPut gives the value before the index, but the call sends the index 2 first and the value
  // last, in the slot the named DISPID_PROPERTYPUT argument refers to.
  host::IVarPut(proxy_, "Item", "second", 2);
  const auto& put = LastCall();
  EXPECT_EQ(put.flags, DISPATCH_PROPERTYPUT);
  EXPECT_EQ(put.named, (std::vector<DISPID>{DISPID_PROPERTYPUT}));
  ASSERT_EQ(put.args.size(), 2u);
  EXPECT_EQ(put.args[0].vt, VT_I4);
  EXPECT_EQ(put.args[0].lVal, 2);
  EXPECT_EQ(put.args[1].vt, VT_BSTR);
  EXPECT_EQ(proxytest::Narrow(put.args[1].bstrVal), "second");
  EXPECT_EQ(host::AsString(host::IVarGet(proxy_, "Item", 2)), "second");
}

// ---- by-reference arguments ------------------------------------------------------------------------

TEST_F(ClientProxyTest, ByReferenceArgumentsComeBackChanged) {
  // Only variables passed with Usual::Ref get the server's changes; untouched is passed by value
  // and keeps its text.
  Usual text = "abc", number = 21, untouched = "kept", out;
  host::Send(proxy_, "Fill", Usual::Ref(text), Usual::Ref(number), untouched);
  EXPECT_EQ(host::AsString(text), "changed");
  EXPECT_EQ(number.GetLong(), 42);
  EXPECT_EQ(host::AsString(untouched), "kept");
  ASSERT_EQ(LastCall().args.size(), 3u);
  // A reference to text goes as VT_BYREF | VT_BSTR, and the same text passed by value goes as
  // plain VT_BSTR.
  EXPECT_EQ(LastCall().args[0].vt, VT_BYREF | VT_BSTR);
  EXPECT_EQ(LastCall().args[2].vt, VT_BSTR);

  // A variable holding nothing yet still receives what the server puts there.
  server_.fillWith.vt = VT_I4;
  // A nil variable is passed as a reference to a VARIANT, so the server can store any type there,
  // here an I4 5.
  server_.fillWith.lVal = 5;
  host::Send(proxy_, "Fill", Usual::Ref(out));
  EXPECT_EQ(LastCall().args[0].vt, VT_BYREF | VT_VARIANT);
  EXPECT_EQ(out.GetLong(), 5);
}

// One by-reference case: the variable's starting value, what the server writes into it, the tag
// and number expected after write-back, and whether a type mismatch must be raised.
struct TypedCase {
  const char* label;
  Usual start;
  std::function<void(VARIANT*)> fill;
  host::Tag wantTag;
  double wantValue;  // numeric outcome, or NaN for "left unchanged"
  bool mismatch;
};

TEST_F(ClientProxyTest, TypedNumericVariablesKeepTheirType) {
  // Each helper answers a filler that sets the type and payload in one statement with the comma
  // operator. The BSTR it makes is freed by the VariantClear before the next case.
  auto bstr = [](const char* s) { return [s](VARIANT* v) { v->vt = VT_BSTR, v->bstrVal = proxytest::Bstr(s); }; };
  auto i4 = [](LONG n) { return [n](VARIANT* v) { v->vt = VT_I4, v->lVal = n; }; };
  const std::vector<TypedCase> cases = {
      {"SHORT takes a numeric text", Usual::Short(1), bstr("12"), host::Tag::Short, 12, false},
      {"SHORT refuses letters", Usual::Short(1), bstr("abc"), host::Tag::Short, 1, true},
      {"SHORT refuses an overflow", Usual::Short(1), i4(70000), host::Tag::Short, 1, true},
      {"BYTE takes a small number", Usual::Byte(1), i4(200), host::Tag::Byte, 200, false},
      {"REAL8 takes a LONG", Usual::Real8(0.5), i4(7), host::Tag::Real8, 7, false},
      {"DWORD takes a LONG", Usual::DWord(3), i4(9), host::Tag::DWord, 9, false},
      {"DWORD takes a value above 2^31", Usual::DWord(3), [](VARIANT* v) { v->vt = VT_R8, v->dblVal = 2147483649.0; },
       host::Tag::DWord, 2147483649.0, false},
      {"DWORD refuses a negative number", Usual::DWord(3), i4(-1), host::Tag::DWord, 3, true},
      {"REAL4 takes a fraction", Usual::Real4(1), bstr("2.5"), host::Tag::Real4, 2.5, false},
      {"untyped LONG takes a text whole", Usual(3), bstr("abc"), host::Tag::String, 0, false},
  };
  Proxy().passUsualAsVariant = true;  // so that the server may change the type it finds
  for (const TypedCase& c : cases) {
    // Frees whatever the previous case left in fillWith, including its BSTR.
    VariantClear(&server_.fillWith);
    c.fill(&server_.fillWith);
    Usual variable = c.start;
    // Made inside the loop so that each case sees only its own errors.
    CaughtErrors caught;
    host::Send(proxy_, "Fill", Usual::Ref(variable));
    EXPECT_EQ(variable.GetTag(), c.wantTag) << c.label;
    // Refused cases expect the starting value. For example, 70000 does not fit a SHORT, so the
    // variable stays at 1 with tag Short and DISP_E_TYPEMISMATCH is raised. Text results skip the
    // numeric check.
    if (c.wantTag != host::Tag::String) EXPECT_DOUBLE_EQ(variable.ToDouble(), c.wantValue) << c.label;
    if (c.mismatch) {
      ASSERT_NE(caught.Last(), nullptr) << c.label;
      EXPECT_EQ(caught.Last()->hresult, DISP_E_TYPEMISMATCH) << c.label;
    } else {
      EXPECT_TRUE(caught.errors.empty()) << c.label;
    }
  }
  VariantClear(&server_.fillWith);
}

// ---- failures --------------------------------------------------------------------------------------

TEST_F(ClientProxyTest, RemoteExceptionCarriesSourceAndDescription) {
  // The server's failure arrives as DISP_E_EXCEPTION. SubCodeText joins the exception's source and
  // description with two spaces, and MethodSelf points at the proxy.
  CaughtErrors caught;
  const Usual r = host::Send(proxy_, "Fail");
  EXPECT_TRUE(r.IsNil());
  ASSERT_NE(caught.Last(), nullptr);
  EXPECT_EQ(caught.Last()->hresult, DISP_E_EXCEPTION);
  EXPECT_EQ(caught.Last()->SubCodeText, "Recorder  it broke");
  EXPECT_TRUE(caught.Last()->FuncSym.IsNull()) << "FACILITY_DISPATCH codes name no routine";
  EXPECT_EQ(host::ObjectAs<host::Object>(caught.Last()->MethodSelf), host::ObjectAs<host::Object>(proxy_));
  // KordalErrorMessage carries the same source and description text.
  EXPECT_NE(kordal::KordalErrorMessage(caught.errors.back()).find("Recorder  it broke"), std::string::npos);

  // A failure without exception information: two spaces alone; a bad index keeps the routine.
  host::IVarGet(proxy_, "Item", "not a number");
  // A text index gives DISP_E_BADINDEX with no exception information, so the empty source and
  // description joined by the two-space separator leave just the two spaces.
  ASSERT_EQ(caught.errors.size(), 2u);
  EXPECT_EQ(caught.Last()->hresult, DISP_E_BADINDEX);
  EXPECT_EQ(caught.Last()->SubCodeText, "  ");
  EXPECT_EQ(host::Symbol2String(caught.Last()->FuncSym), "ITEM");
}

TEST_F(ClientProxyTest, HandlerThatBreaksOutOfTheCallLeavesNothingBehind) {
  // Every VARIANT of the call (a by-reference text, an object, a text) is freed and every
  // reference given back although the handler leaves the call at the failure; the fixture checks
  // the counts, the sanitizer build the memory.
  Usual text = "abc";
  // The error handler leaves the protected call at the failure, before any by-reference
  // write-back, so text keeps its first value.
  bool broke = false;
  host::ProtectErrors([&] { host::Send(proxy_, "Fail", Usual::Ref(text), proxy_, "more text"); },
                      [&](const Usual& e) { broke = host::ObjectAs<kordal::KordalOLEBaseError>(e) != nullptr; });
  EXPECT_TRUE(broke);
  EXPECT_EQ(host::AsString(text), "abc") << "nothing is written back after the handler broke out";
  ASSERT_EQ(server_.calls.size(), 1u);
  // The recorder still saw the full call, with the reference to text and the proxy itself sent as
  // an IDispatch.
  EXPECT_EQ(LastCall().args[0].vt, VT_BYREF | VT_BSTR);
  EXPECT_EQ(LastCall().args[1].vt, VT_DISPATCH);
}

TEST_F(ClientProxyTest, ExceptionHandlerCanBeRedefinedBySubclass) {
  // Static because the method body is a captureless lambda, which can reach it without a capture.
  static std::vector<int32_t> seen;
  seen.clear();
  // QuietProxy subclasses IDispatch_ and redefines ExceptionHandler, which receives the error in
  // place of the error block and records its HRESULT.
  host::Class* cls = host::DeclareClass(host::Sym("QuietProxy"), host::Sym("IDispatch_"));
  if (cls != nullptr)
    host::DeclareMethod(cls, host::Sym("ExceptionHandler"), [](host::Object&, host::Args a) {
      seen.push_back(host::ObjectAs<kordal::KordalOLEBaseError>(a.At(0))->hresult);
      return Usual();
    });
  // The quiet proxy takes over this reference as the fixture's proxy does, so the count in
  // TearDown still balances once it is collected.
  server_.AddRef();
  Usual arg = Usual::Ptr(static_cast<IDispatch*>(&server_));
  Usual quiet = host::CreateInstance(host::Sym("QuietProxy"), host::Args(&arg, 1));
  // The handler returns, so the call answers nil and only one HRESULT is recorded.
  EXPECT_TRUE(host::Send(quiet, "Fail").IsNil());
  EXPECT_EQ(seen, (std::vector<int32_t>{DISP_E_EXCEPTION}));
}

TEST_F(ClientProxyTest, RemoteCallsAsHostMethods) {
  Usual count = 99, info = 99, argErr = 99;
  // Each COM method is also a host method whose out-parameters come back through references. The
  // type info count is 0, and a failed GetTypeInfo leaves 0 in its variable.
  EXPECT_EQ(host::Send(proxy_, "GetTypeInfoCount", Usual::Ref(count)).GetLong(), S_OK);
  EXPECT_EQ(count.GetLong(), 0);
  EXPECT_EQ(host::Send(proxy_, "GetTypeInfo", 0, 0, Usual::Ref(info)).GetLong(), E_NOTIMPL);
  EXPECT_EQ(info.GetLong(), 0) << "0 on failure";

  VARIANT args[2];
  args[1].vt = VT_I4, args[1].lVal = 20;  // the caller's first argument comes last
  args[0].vt = VT_I4, args[0].lVal = 22;
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  // Invoke by the DISPID kAdd with the raw DISPPARAMS answers S_OK, a result of 20 + 22 = 42 and
  // an argument error index of 0.
  EXPECT_EQ(host::Send(proxy_, "Invoke", int32_t(proxytest::kAdd), Usual::Ptr(nullptr), 0, DISPATCH_METHOD,
                       Usual::Ptr(&params), Usual::Ptr(&result), Usual::Ptr(nullptr), Usual::Ref(argErr))
                .GetLong(),
            S_OK);
  EXPECT_EQ(result.lVal, 42);
  EXPECT_EQ(argErr.GetLong(), 0);
  // Without DISPPARAMS the call is refused with E_INVALIDARG.
  EXPECT_EQ(host::Send(proxy_, "Invoke", int32_t(proxytest::kAdd), Usual::Ptr(nullptr), 0, DISPATCH_METHOD,
                       Usual::Ptr(nullptr), Usual::Ptr(&result), Usual::Ptr(nullptr), Usual::Ref(argErr))
                .GetLong(),
            E_INVALIDARG);
  EXPECT_EQ(server_.calls.size(), 1u) << "no DISPPARAMS: refused before the remote call";
}

// ---- names and text -------------------------------------------------------------------------------

TEST_F(ClientProxyTest, ClassNameAndAsString) {
  // ClassName starts as the upper-case host class name.
  EXPECT_EQ(host::AsString(host::IVarGet(proxy_, "ClassName")), "IDISPATCH_");
  EXPECT_NE(host::AsString(proxy_).find("IDISPATCH_"), std::string::npos);
  const struct {
    Usual value;
    const char* want;
  } writes[] = {{Usual("Recorder.Thing"), "Recorder.Thing"}, {Usual(host::Sym("other")), "OTHER"}, {Usual(5), "OTHER"}};
  for (const auto& w : writes) {
    // A text is kept as written, a symbol is stored upper-cased, and a number leaves the previous
    // name in place.
    host::IVarPut(proxy_, "ClassName", w.value);
    EXPECT_EQ(host::AsString(host::IVarGet(proxy_, "ClassName")), w.want);
  }
  // AsString then reports the new name in place of the class name.
  const std::string text = host::AsString(proxy_);
  EXPECT_EQ(text.find("IDISPATCH_"), std::string::npos) << text;
  EXPECT_NE(text.find("OTHER"), std::string::npos) << text;
  EXPECT_TRUE(server_.asked.empty()) << "ClassName is the proxy's own";
}

// ---- reference counts ------------------------------------------------------------------------------

TEST_F(ClientProxyTest, ReferenceCountsReturnAfterCollection) {
  // fillWith is made to hand back the recorder itself, with an AddRef for that copy; the final
  // VariantClear gives it back.
  VariantClear(&server_.fillWith);
  server_.fillWith.vt = VT_DISPATCH;
  server_.fillWith.pdispVal = &server_;
  server_.AddRef();
  // Taken after that AddRef, so the comparison below counts only the references taken by the
  // proxies.
  const ULONG baseline = server_.refs.load();
  {
    // Self returns the recorder's own pointer, yet the proxy wraps it in a new object rather than
    // answering itself.
    Usual self = host::Send(proxy_, "Self");  // a new wrapper for a returned pointer
    ASSERT_TRUE(self.IsObject());
    EXPECT_NE(host::ObjectAs<host::Object>(self), host::ObjectAs<host::Object>(proxy_));
    // Passing interface objects as arguments makes the recorder hold copies that keep references.
    host::Send(self, "Record", proxy_, self);  // interface objects as arguments
    Usual variable = self;
    // Fill replaces the variable with another new wrapper for the same recorder, which is still
    // callable.
    host::Send(proxy_, "Fill", Usual::Ref(variable));  // replaced by the server
    ASSERT_TRUE(variable.IsObject());
    EXPECT_NE(host::ObjectAs<host::Object>(variable), host::ObjectAs<host::Object>(self));
    EXPECT_EQ(host::Send(variable, "Add", 2, 3).GetLong(), 5);
  }
  // Clearing the recorder's copies and forcing collection must return every reference the wrappers
  // took.
  server_.Forget();  // the recorder's copies of the arguments hold references too
  host::CollectForced();
  EXPECT_EQ(server_.refs.load(), baseline);
  VariantClear(&server_.fillWith);
}

}  // namespace
