// A late-bound host call through the automation proxy (`IDispatch_` over the IDispatch pointer of
// an in-process server, DISPIDs cached after the first call) against the server-side Invoke of
// the same call made directly from C++ with DISPPARAMS built once (the baseline, Direct_). The
// server is an ActiveXServer over a host class, so both paths end in the same server-side Invoke;
// the difference is what the proxy adds: cache look-up, argument and result conversion, error
// handling. Cases: a method with a LONG, a BSTR and a DOUBLE that returns a LONG (Post), and a
// LONG property read (Balance). proxy_ratios.py prints Proxy_/Direct_ from the JSON output.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include <host/host.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/com_objects.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/ids/interface_table.h"
#include "kordal/objects/com_object.h"

namespace {

class Account : public host::Object {
 public:
  int32_t balance = 7;
};

struct Served {
  host::Usual server;
  IDispatch* dispatch = nullptr;
  host::Usual proxy;
  DISPID balance = 0, post = 0;
};

Served& Library() {
  static Served s = [] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    host::ClassDef<Account>("ProxyBenchAccount")
        .Access("Balance", [](Account& a) { return a.balance; })
        .Method("Post", [](Account& a, int32_t n, const std::string& text, double rate) {
          return a.balance + n + static_cast<int32_t>(text.size()) + static_cast<int32_t>(rate);
        });
    for (const char* name : {"IUnknown", "IDispatch", "IExternalConnection"})
      kordal::KordalRegisterCOMInterface(host::Sym(name));
    Served x;
    x.server = host::CreateInstance("ActiveXServer", host::CreateInstance("ProxyBenchAccount"));
    void* p = nullptr;
    static_cast<IUnknown*>(host::ObjectAs<kordal::COMObject>(x.server)->InterfacePtr())
        ->QueryInterface(IID_IDispatch, &p);
    x.dispatch = static_cast<IDispatch*>(p);
    auto id = [&](const char16_t* n) {
      LPOLESTR name = const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(n));
      DISPID d = DISPID_UNKNOWN;
      x.dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &d);
      return d;
    };
    x.balance = id(u"Balance");
    x.post = id(u"Post");
    x.dispatch->AddRef();
    x.proxy = kordal::CreateIDispatch(x.dispatch);  // takes over the reference just added
    return x;
  }();
  return s;
}

void Direct_Post(benchmark::State& state) {
  Served& s = Library();
  VARIANT args[3];
  for (VARIANT& v : args) VariantInit(&v);
  args[2].vt = VT_I4;
  args[2].lVal = 1;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(u"memo"));
  args[0].vt = VT_R8;
  args[0].dblVal = 2.5;
  DISPPARAMS params{args, nullptr, 3, 0};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    s.dispatch->Invoke(s.post, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
    VariantClear(&result);
  }
  if (result.lVal != 0 && result.lVal != 14) state.SkipWithError("wrong result");
  VariantClear(&args[1]);
}

void Proxy_Post(benchmark::State& state) {
  Served& s = Library();
  static const host::Symbol kPost = host::Sym("Post");
  const host::Usual text = "memo";
  host::Usual r;
  for (auto _ : state) {
    r = host::Send(s.proxy, kPost, 1, text, 2.5);
    benchmark::DoNotOptimize(r);
  }
  if (r.GetLong() != 14) state.SkipWithError("wrong result");
}

void Direct_Balance(benchmark::State& state) {
  Served& s = Library();
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  for (auto _ : state) {
    s.dispatch->Invoke(s.balance, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
    VariantClear(&result);
  }
}

void Proxy_Balance(benchmark::State& state) {
  Served& s = Library();
  static const host::Symbol kBalance = host::Sym("Balance");
  host::Usual r;
  for (auto _ : state) {
    r = host::IVarGet(s.proxy, kBalance);
    benchmark::DoNotOptimize(r);
  }
  if (r.GetLong() != 7) state.SkipWithError("wrong result");
}

BENCHMARK(Direct_Post);
BENCHMARK(Proxy_Post);
BENCHMARK(Direct_Balance);
BENCHMARK(Proxy_Balance);

}  // namespace

BENCHMARK_MAIN();
