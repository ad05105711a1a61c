// A hand-written automation server for the proxy tests: a C++ IDispatch whose calls are recorded
// (the names GetIDsOfNames was asked, and for each Invoke the DISPID, flags, named arguments and a
// copy of every argument VARIANT in the caller's order), with its own reference count, and a
// class factory for it so that it can be registered with CoRegisterClassObject.
//
// Members: Add (sum of its VT_I4 arguments; VT_ERROR counts as absent), Name (property), Item
// (indexed property), Fill (changes by-reference arguments: BSTR -> "changed", I4 doubled,
// VARIANT -> a copy of `fillWith`, IDispatch -> fillWith's), Fail (DISP_E_EXCEPTION "Recorder" / "it broke"), Record
// (nothing), Self (answers its own IDispatch).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <objbase.h>
#include <oleauto.h>

namespace proxytest {

inline std::string Narrow(const OLECHAR* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}
inline std::string Narrow(BSTR b, bool) { return Narrow(static_cast<const OLECHAR*>(b)); }
inline BSTR Bstr(const char* s) {
  std::u16string w;
  for (; *s; ++s) w += char16_t(static_cast<unsigned char>(*s));
  return SysAllocString(reinterpret_cast<const OLECHAR*>(w.c_str()));
}

enum RecorderId : DISPID { kAdd = 1, kName, kItem, kFill, kFail, kRecord, kSelf };

struct RecordedCall {
  DISPID id = 0;
  WORD flags = 0;
  std::vector<DISPID> named;
  std::vector<VARIANT> args;  // copies, caller's order (by-reference ones as they arrived)
};

class RecordingDispatch : public IDispatch {
 public:
  RecordingDispatch() { VariantInit(&fillWith); }
  ~RecordingDispatch() {
    Forget();
    VariantClear(&fillWith);
    for (auto& [k, v] : items) VariantClear(&v);
  }

  std::atomic<ULONG> refs{1};
  std::vector<std::string> asked;
  std::vector<RecordedCall> calls;
  std::string name = "initial";
  std::map<LONG, VARIANT> items;
  VARIANT fillWith;

  void Forget() {
    for (auto& c : calls)
      for (auto& v : c.args) VariantClear(&v);
    calls.clear();
    asked.clear();
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // the test owns the object
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    static const std::map<std::string, DISPID> kIds = {{"ADD", kAdd},   {"NAME", kName}, {"ITEM", kItem},
                                                       {"FILL", kFill}, {"FAIL", kFail}, {"RECORD", kRecord},
                                                       {"SELF", kSelf}};
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      std::string n = Narrow(names[i]);
      asked.push_back(n);
      for (char& c : n) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      auto it = kIds.find(n);
      ids[i] = it == kIds.end() ? DISPID_UNKNOWN : it->second;
      if (it == kIds.end()) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* excep,
                 UINT*) override {
    RecordedCall call{id, flags, {}, {}};
    for (UINT i = 0; i < p->cNamedArgs; ++i) call.named.push_back(p->rgdispidNamedArgs[i]);
    for (UINT i = p->cArgs; i-- > 0;) {
      VARIANT copy;
      VariantInit(&copy);
      if ((p->rgvarg[i].vt & VT_BYREF) != 0)
        copy = p->rgvarg[i];  // a reference is recorded as it arrived
      else
        VariantCopy(&copy, &p->rgvarg[i]);
      call.args.push_back(copy);
    }
    calls.push_back(call);
    auto arg = [&](UINT i) -> VARIANT& { return p->rgvarg[p->cArgs - 1 - i]; };  // caller's order
    switch (id) {
      case kAdd: {
        LONG sum = 0;
        for (UINT i = 0; i < p->cArgs; ++i)
          if (arg(i).vt == VT_I4) sum += arg(i).lVal;
        if (result) {
          result->vt = VT_I4;
          result->lVal = sum;
        }
        return S_OK;
      }
      case kName:
        if (flags & DISPATCH_PROPERTYPUT) {
          if (p->cArgs != 1 || arg(0).vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
          name = Narrow(arg(0).bstrVal);
          return S_OK;
        }
        if (result) {
          result->vt = VT_BSTR;
          result->bstrVal = Bstr(name.c_str());
        }
        return S_OK;
      case kItem: {
        if (p->cArgs == 0 || arg(0).vt != VT_I4) return DISP_E_BADINDEX;
        const LONG index = arg(0).lVal;
        if (flags & DISPATCH_PROPERTYPUT) {
          if (p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
          VariantClear(&items[index]);
          VariantCopy(&items[index], &arg(1));
          return S_OK;
        }
        if (result && items.count(index)) VariantCopy(result, &items[index]);
        return S_OK;
      }
      case kFill:
        for (UINT i = 0; i < p->cArgs; ++i) {
          VARIANT& a = arg(i);
          if (a.vt == (VT_BYREF | VT_BSTR)) {
            SysFreeString(*a.pbstrVal);
            *a.pbstrVal = Bstr("changed");
          } else if (a.vt == (VT_BYREF | VT_I4)) {
            *a.plVal *= 2;
          } else if (a.vt == (VT_BYREF | VT_DISPATCH) && fillWith.vt == VT_DISPATCH) {
            if (*a.ppdispVal != nullptr) (*a.ppdispVal)->Release();
            *a.ppdispVal = fillWith.pdispVal;
            fillWith.pdispVal->AddRef();
          } else if (a.vt == (VT_BYREF | VT_VARIANT)) {
            VariantClear(a.pvarVal);
            VariantCopy(a.pvarVal, &fillWith);
          }
        }
        return S_OK;
      case kFail:
        if (excep) {
          excep->wCode = 7;
          excep->bstrSource = Bstr("Recorder");
          excep->bstrDescription = Bstr("it broke");
        }
        return DISP_E_EXCEPTION;
      case kRecord:
        return S_OK;
      case kSelf:
        if (result) {
          result->vt = VT_DISPATCH;
          result->pdispVal = this;
          AddRef();
        }
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
};

// Hands out one RecordingDispatch; counts its CreateInstance calls.
class RecorderFactory : public IClassFactory {
 public:
  explicit RecorderFactory(RecordingDispatch* object) : object_(object) {}
  std::atomic<int> created{0};
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ++created;
    return object_->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  RecordingDispatch* object_;
};

}  // namespace proxytest
