// IClassFactory::CreateInstance + Release of a host class with one field, through the factory of
// a COMClassObject (the object, its IDispatch_ and IExternalConnection interface objects, its
// object-table entry, and its unregistration at the last release), against the baseline, new +
// delete of a hand-written C++ COM object with one field (CreateInstance through a hand-written
// factory, Release deleting at 0), in the same run. Compare Library_ with Hand_ (median).
#include <benchmark/benchmark.h>

#include <atomic>

#include <host/host.h>
#include <kordal/inproc_server.h>
#include <objbase.h>
#include <oleauto.h>

namespace {

class Counter : public host::Object {
 public:
  int32_t nCount = 0;
};

// The baseline: one field, an atomic count, IUnknown and IDispatch.
class HandWritten final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return rc_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG n = rc_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  int32_t count = 0;

 private:
  std::atomic<ULONG> rc_{0};
};

class HandFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* o = new HandWritten;
    o->AddRef();
    const HRESULT hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

IClassFactory* LibraryFactory() {
  static IClassFactory* factory = [] {
    host::ClassDef<Counter>("BenchCounter").Field("Count", &Counter::nCount);
    kordal::KordalDeclareCOMObjectClass("BenchCounterCOMObject", "BenchCounter", "", [] { return host::Usual(); });
    host::Usual clsid = host::CreateInstance("CLSID", std::string("{5B0D7E31-9C2A-4F16-8E43-2A1B3C4D5E6F}"));
    host::Usual def = host::CreateInstance("COMObjectDef", host::Sym("BenchCounterCOMObject"), clsid, host::Usual(),
                                           host::Usual(), false);
    static host::Usual cls = host::CreateInstance("COMClassObject", def, false);
    host::Usual f;
    host::Send(cls, "QueryInterface", host::Sym("IClassFactory"), host::Usual::Ref(f));
    return static_cast<IClassFactory*>(host::IVarGet(f, "InterfacePtr").GetPtr());
  }();
  return factory;
}

void Library_CreateInstanceRelease(benchmark::State& state) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IClassFactory* f = LibraryFactory();
  if (f == nullptr) {
    state.SkipWithError("no factory");
    return;
  }
  for (auto _ : state) {
    IDispatch* d = nullptr;
    f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d));
    benchmark::DoNotOptimize(d);
    d->Release();
  }
}

void Hand_NewDelete(benchmark::State& state) {
  HandFactory f;
  for (auto _ : state) {
    IDispatch* d = nullptr;
    f.CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&d));
    benchmark::DoNotOptimize(d);
    d->Release();
  }
}

BENCHMARK(Hand_NewDelete)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(Library_CreateInstanceRelease)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
