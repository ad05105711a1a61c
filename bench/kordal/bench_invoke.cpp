// The server-side Invoke by DISPID through the pointer of an ActiveXServer over a host class, in
// three cases: (a) a property read of a LONG, (b) a method with a LONG, a BSTR and a DOUBLE
// argument that returns a LONG, (c) a property write of a BSTR. Two baselines in the same run:
// the host runtime's own late-bound IVarGet / Send / IVarPut of the same members (Host_), and a
// hand-written C++ IDispatch that answers the same DISPIDs with a switch (Hand_). Compare each
// Invoke_ median with the Host_ and Hand_ medians of its case (bench/kordal/invoke_ratios.py
// prints the ratios from --benchmark_format=json output).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/com_objects.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_object.h"

namespace {

// Host class behind all three members; balance starts at 7, the value ReadLong checks and the base
// of the sum CallMethod checks.
class Account : public host::Object {
 public:
  int32_t balance = 7;
  std::string memo;
};

// std::call_once makes the class definition and the interface registration run at most once per
// process, however many callers reach this.
void RegisterAccount() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::ClassDef<Account>("BenchAccount")
        .Access("Balance", [](Account& a) { return a.balance; })
        .Assign("Memo",
                [](Account& a, const std::string& m) {
                  a.memo = m;
                  return host::Usual();
                })
        .Method("Post", [](Account& a, int32_t n, const std::string& text, double rate) {
          // Sum of balance, n, text length and rate truncated by static_cast; with 5, "memo text"
          // and 2.5 that is 7 + 5 + 9 + 2 = 23, the same as the hand-written Post.
          return a.balance + n + static_cast<int32_t>(text.size()) + static_cast<int32_t>(rate);
        });
    // The three COM interfaces are registered by symbol in the same once-only block, so they are
    // in place before Library() builds the ActiveXServer.
    for (const char* name : {"IUnknown", "IDispatch", "IExternalConnection"})
      kordal::KordalRegisterCOMInterface(host::Sym(name));
  });
}

// The baseline: the same three members answered by a switch over fixed DISPIDs.
class HandDispatch : public IDispatch {
 public:
  // Fixed DISPIDs, passed straight to Invoke by the Hand_ cases, since this class's GetIDsOfNames
  // returns E_NOTIMPL.
  enum : DISPID { kBalance = 1, kPost = 2, kMemo = 3 };
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count only goes up and down and Release never deletes, because Hand() hands out one
  // function-local static instance; refs_ starts at 1.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    switch (id) {
      case kBalance:
        // Answers only when the DISPATCH_PROPERTYGET bit is set, which ReadLong always passes.
        if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        if (result) {
          // The benchmark loops reuse one result VARIANT, so it is cleared before being
          // overwritten.
          VariantClear(result);
          result->vt = VT_I4;
          result->lVal = balance_;
        }
        return S_OK;
      case kPost: {
        // rgvarg holds arguments last-first, so index 0 is the rate and index 2 is the first
        // argument, n.
        if (p->cArgs != 3) return DISP_E_BADPARAMCOUNT;
        const VARIANT& rate = p->rgvarg[0];
        const VARIANT& text = p->rgvarg[1];
        const VARIANT& n = p->rgvarg[2];
        if (n.vt != VT_I4 || text.vt != VT_BSTR || rate.vt != VT_R8) {
          if (argErr) *argErr = 0;
          return DISP_E_TYPEMISMATCH;
        }
        if (result) {
          VariantClear(result);
          result->vt = VT_I4;
          result->lVal =
              balance_ + n.lVal + static_cast<LONG>(SysStringLen(text.bstrVal)) + static_cast<LONG>(rate.dblVal);
        }
        return S_OK;
      }
      case kMemo:
        // A write needs the DISPATCH_PROPERTYPUT flag and exactly one BSTR; any other shape
        // returns DISP_E_TYPEMISMATCH.
        if (!(flags & DISPATCH_PROPERTYPUT) || p->cArgs != 1 || p->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        // Copies the BSTR by its stored length, read as UTF-16 units.
        memo_.assign(reinterpret_cast<const char16_t*>(p->rgvarg[0].bstrVal), SysStringLen(p->rgvarg[0].bstrVal));
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  std::atomic<ULONG> refs_{1};
  LONG balance_ = 7;
  std::u16string memo_;
};

// One host object, the ActiveXServer wrapping it, the IDispatch queried from that server, and the
// three DISPIDs looked up once by name.
struct Served {
  host::Usual object;
  host::Usual server;
  IDispatch* dispatch = nullptr;
  DISPID balance = 0, post = 0, memo = 0;
};

// Built once on first use; Host_ and Part_ cases use the same object, so every path works on one
// instance.
Served& Library() {
  static Served s = [] {
    RegisterAccount();
    Served x;
    x.object = host::CreateInstance("BenchAccount");
    x.server = host::CreateInstance("ActiveXServer", x.object);
    void* p = nullptr;
    static_cast<IUnknown*>(host::ObjectAs<kordal::COMObject>(x.server)->InterfacePtr())
        ->QueryInterface(IID_IDispatch, &p);
    x.dispatch = static_cast<IDispatch*>(p);
    // Looks up one name; because the HRESULT is ignored, a failed look-up leaves the DISPID at
    // DISPID_UNKNOWN.
    auto id = [&](const char16_t* n) {
      LPOLESTR name = const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(n));
      DISPID d = DISPID_UNKNOWN;
      x.dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &d);
      return d;
    };
    x.balance = id(u"Balance");
    x.post = id(u"Post");
    x.memo = id(u"Memo");
    return x;
  }();
  return s;
}

HandDispatch& Hand() {
  static HandDispatch h;
  return h;
}

// (a) property read of a LONG.
void ReadLong(benchmark::State& state, IDispatch* d, DISPID id) {
  // A property read passes no arguments, so both array pointers are null and both counts zero.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  // result is not cleared inside the loop; only the last value is checked afterwards.
  for (auto _ : state) {
    d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  if (result.vt != VT_I4 || result.lVal != 7) state.SkipWithError("wrong result");
  VariantClear(&result);
}
void Invoke_A_ReadLong(benchmark::State& s) { ReadLong(s, Library().dispatch, Library().balance); }
void Hand_A_ReadLong(benchmark::State& s) { ReadLong(s, &Hand(), HandDispatch::kBalance); }
void Host_A_ReadLong(benchmark::State& state) {
  const host::Usual& o = Library().object;
  const host::Symbol balance = host::Sym("Balance");
  for (auto _ : state) benchmark::DoNotOptimize(host::IVarGet(o, balance));
}

// (b) method with a LONG, a BSTR and a DOUBLE returning a LONG.
void CallMethod(benchmark::State& state, IDispatch* d, DISPID id) {
  VARIANT args[3];
  for (VARIANT& v : args) VariantInit(&v);
  // Filled last-first to match the rgvarg order: args[2] is the first argument (5), args[1] the
  // text, args[0] the rate.
  args[0].vt = VT_R8;
  args[0].dblVal = 2.5;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(u"memo text"));
  args[2].vt = VT_I4;
  args[2].lVal = 5;
  DISPPARAMS p{args, nullptr, 3, 0};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  // Expected 23: balance 7, n 5, the 9 characters of "memo text", and 2.5 truncated to 2.
  if (result.vt != VT_I4 || result.lVal != 7 + 5 + 9 + 2) state.SkipWithError("wrong result");
  VariantClear(&result);
  // The argument BSTR is allocated once before the loop and freed once here.
  VariantClear(&args[1]);
}
void Invoke_B_Method(benchmark::State& s) { CallMethod(s, Library().dispatch, Library().post); }
void Hand_B_Method(benchmark::State& s) { CallMethod(s, &Hand(), HandDispatch::kPost); }
void Host_B_Method(benchmark::State& state) {
  const host::Usual& o = Library().object;
  const host::Symbol post = host::Sym("Post");
  const host::Usual text("memo text");
  for (auto _ : state) benchmark::DoNotOptimize(host::Send(o, post, 5, text, 2.5));
}

// (c) property write of a BSTR.
void WriteText(benchmark::State& state, IDispatch* d, DISPID id) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(u"a memo of some length"));
  // A property put names its single argument DISPID_PROPERTYPUT (cNamedArgs 1); the result pointer
  // is null because a put returns nothing.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{&arg, &named, 1, 1};
  HRESULT hr = S_OK;
  for (auto _ : state) {
    hr = d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(hr);
  }
  // Only the HRESULT of the last iteration is checked.
  if (hr != S_OK) state.SkipWithError("write failed");
  VariantClear(&arg);
}
void Invoke_C_WriteBstr(benchmark::State& s) { WriteText(s, Library().dispatch, Library().memo); }
void Hand_C_WriteBstr(benchmark::State& s) { WriteText(s, &Hand(), HandDispatch::kMemo); }
void Host_C_WriteBstr(benchmark::State& state) {
  const host::Usual& o = Library().object;
  const host::Symbol memo = host::Sym("Memo");
  const host::Usual text("a memo of some length");
  // The same write through IVarPut on the host object itself, with no COM layer or VARIANT
  // conversion.
  for (auto _ : state) benchmark::DoNotOptimize(host::IVarPut(o, memo, text));
}

// Where the time goes: the parts every Invoke pays, measured alone.
void Part_ProtectErrors(benchmark::State& state) {
  int n = 0;
  // The body never raises and the handler does nothing, so this times only the protection wrapper.
  for (auto _ : state) host::ProtectErrors([&] { benchmark::DoNotOptimize(++n); }, [](const host::Usual&) {});
}
void Part_Boundary(benchmark::State& state) {
  int n = 0;
  // Same idea for Boundary; its return value goes to DoNotOptimize so the call is not dropped.
  for (auto _ : state) benchmark::DoNotOptimize(host::Boundary([&] { benchmark::DoNotOptimize(++n); }));
}
void Part_MemberChecks(benchmark::State& state) {
  const host::Usual& o = Library().object;
  const host::Symbol balance = host::Sym("Balance");
  for (auto _ : state) {
    // The two member checks on Balance, timed together.
    benchmark::DoNotOptimize(host::IsAccess(o, balance));
    benchmark::DoNotOptimize(host::GetAccessArgCount(o, balance));
  }
}
BENCHMARK(Part_ProtectErrors);
BENCHMARK(Part_Boundary);
BENCHMARK(Part_MemberChecks);

// Each case is registered as Host_, Hand_, Invoke_, so the three variants of a case appear
// together in the output.
BENCHMARK(Host_A_ReadLong);
BENCHMARK(Hand_A_ReadLong);
BENCHMARK(Invoke_A_ReadLong);
BENCHMARK(Host_B_Method);
BENCHMARK(Hand_B_Method);
BENCHMARK(Invoke_B_Method);
BENCHMARK(Host_C_WriteBstr);
BENCHMARK(Hand_C_WriteBstr);
BENCHMARK(Invoke_C_WriteBstr);

}  // namespace

BENCHMARK_MAIN();
