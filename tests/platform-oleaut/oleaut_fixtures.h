// Small COM objects for the Automation tests: an IUnknown that counts its references and
// an IDispatch whose value property (DISPID_VALUE) returns a fixed VARIANT.
#pragma once

#include "combaseapi.h"
#include "oaidl.h"
#include "oleauto.h"

#include <string>

// Release never deletes, because these objects live on the test's stack and refs starts at 1 for
// that owner. A test proves its references balanced by finding refs back at 1.
struct CountingUnknown : IUnknown {
  ULONG refs = 1;
  // Only IUnknown is answered. Any other IID clears *ppv.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

struct ValueDispatch : IDispatch {
  ULONG refs = 1;
  VARIANT value{};
  // Counted before the member and argument checks, so rejected calls are counted too.
  int invokes = 0;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Serves only a property get of DISPID_VALUE with no arguments. VariantCopy gives the caller its
  // own copy of value.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    ++invokes;
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr || params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    return VariantCopy(result, &value);
  }
};

// Uses the prefix length, so embedded NULs survive. A null BSTR maps to the empty string, so null
// and "" compare equal.
inline std::u16string bstr_text(BSTR b) { return b == nullptr ? std::u16string() : std::u16string(b, SysStringLen(b)); }

// Owns a VARIANT for the length of a test.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  // Copying is deleted because two copies would clear the same contents twice.
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  VARIANT* p() { return &v; }
};
