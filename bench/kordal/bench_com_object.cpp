// COM calls through a pointer the library built for a host object (an ActiveXServer over a host
// class with 50 public names) against the baseline, a hand-written C++ COM object in the same
// run: an atomic count, an if chain of IIDs in QueryInterface, and GetIDsOfNames through a
// std::unordered_map of the upper-cased names. Measured: AddRef+Release, QueryInterface+Release
// (for IDispatch, the second interface of the chain) and GetIDsOfNames of one name, cycling
// through the 50 names in mixed case. Compare each Library_ median with its Hand_ median.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <host/host.h>
#include <oaidl.h>
#include <objbase.h>
#include <oleauto.h>
#include <oleauto.h>

#include "kordal/com_objects.h"

namespace {

constexpr int kNames = 50;

std::string NameOf(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "Service%02d", i);
  return b;
}

// The names as a client spells them: every other one in lower case.
const std::vector<std::u16string>& ClientNames() {
  static const std::vector<std::u16string> names = [] {
    std::vector<std::u16string> v;
    for (int i = 0; i < kNames; ++i) {
      std::string n = NameOf(i);
      if (i % 2 == 1)
        for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
      v.emplace_back(n.begin(), n.end());
    }
    return v;
  }();
  return names;
}

class HandWritten : public IDispatch {
 public:
  HandWritten() {
    for (int i = 0; i < kNames; ++i) {
      std::string n = NameOf(i);
      for (char& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
      ids_.emplace(n, 0x70000001 + i);
    }
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IExternalConnection) {
      *ppv = nullptr;  // a second interface would be answered here
      return E_NOINTERFACE;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return rc_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override { return rc_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    std::string upper;
    for (const OLECHAR* p = names[0]; *p != 0; ++p) upper.push_back(char(std::toupper(int(*p))));
    auto it = ids_.find(upper);
    if (it == ids_.end()) return DISP_E_UNKNOWNNAME;
    ids[0] = it->second;
    return S_OK;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

 private:
  std::atomic<ULONG> rc_{1};
  std::unordered_map<std::string, DISPID> ids_;
};

class Fifty : public host::Object {};

IDispatch* Library() {
  static IDispatch* dispatch = [] {
    host::ClassDef<Fifty> def("BenchFifty");
    for (int i = 0; i < kNames; ++i) def.Method(NameOf(i), [i](Fifty&) { return i; });
    for (const char* name : {"IUnknown", "IDispatch", "IExternalConnection"})
      kordal::KordalRegisterCOMInterface(host::Sym(name));
    static host::Usual server = host::CreateInstance("ActiveXServer", host::CreateInstance("BenchFifty"));
    void* p = nullptr;
    auto* identity = static_cast<IUnknown*>(host::IVarGet(server, "InterfacePtr").GetPtr());
    if (identity == nullptr || FAILED(identity->QueryInterface(IID_IDispatch, &p))) std::abort();
    return static_cast<IDispatch*>(p);
  }();
  return dispatch;
}

IDispatch* Hand() {
  static HandWritten* h = new HandWritten;
  return h;
}

void AddRefRelease(benchmark::State& state, IDispatch* d) {
  for (auto _ : state) {
    d->AddRef();
    benchmark::DoNotOptimize(d->Release());
  }
}

void QueryInterfaceRelease(benchmark::State& state, IDispatch* d) {
  for (auto _ : state) {
    void* p = nullptr;
    d->QueryInterface(IID_IDispatch, &p);
    static_cast<IUnknown*>(p)->Release();
  }
}

void GetIDsOfNames(benchmark::State& state, IDispatch* d) {
  std::vector<std::u16string> names = ClientNames();
  size_t i = 0;
  DISPID id = 0;
  for (auto _ : state) {
    LPOLESTR name = names[i].data();
    d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    benchmark::DoNotOptimize(id);
    if (++i == names.size()) i = 0;
  }
  if (id == DISPID_UNKNOWN) state.SkipWithError("a name was not found");
}

void Hand_AddRefRelease(benchmark::State& s) { AddRefRelease(s, Hand()); }
void Library_AddRefRelease(benchmark::State& s) { AddRefRelease(s, Library()); }
void Hand_QueryInterfaceRelease(benchmark::State& s) { QueryInterfaceRelease(s, Hand()); }
void Library_QueryInterfaceRelease(benchmark::State& s) { QueryInterfaceRelease(s, Library()); }
void Hand_GetIDsOfNames(benchmark::State& s) { GetIDsOfNames(s, Hand()); }
void Library_GetIDsOfNames(benchmark::State& s) { GetIDsOfNames(s, Library()); }

BENCHMARK(Hand_AddRefRelease);
BENCHMARK(Library_AddRefRelease);
BENCHMARK(Hand_QueryInterfaceRelease);
BENCHMARK(Library_QueryInterfaceRelease);
BENCHMARK(Hand_GetIDsOfNames);
BENCHMARK(Library_GetIDsOfNames);

}  // namespace

BENCHMARK_MAIN();
