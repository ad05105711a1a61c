/* An outside client of an automation server built on Kordal+, written from the public Windows
 * documentation only: it declares every type and function it uses itself (no header of this
 * project), creates "Kordal.InvokeTest" (a host class served through ActiveXServer) and drives it
 * through IDispatch::GetIDsOfNames and Invoke: property writes and reads, a method with a LONG, a
 * BSTR and a DOUBLE argument, a by-reference BSTR the method changes, a server error reported as
 * an exception, and the calls the server must refuse. Sizes follow the 64-bit layout. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <uchar.h>

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef uint32_t DWORD, ULONG, UINT, LCID;
typedef uint16_t WORD, VARTYPE;
typedef int32_t DISPID;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

typedef struct {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
} GUID;

typedef struct {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    int32_t lVal;
    int64_t llVal;
    double dblVal;
    BSTR bstrVal;
    BSTR* pbstrVal;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  } u;
} VARIANT;

typedef struct {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(struct EXCEPINFO*);
  SCODE scode;
} EXCEPINFO;

typedef struct IDispatch IDispatch;
typedef struct {
  HRESULT (*QueryInterface)(IDispatch* self, const GUID* riid, void** ppv);
  ULONG (*AddRef)(IDispatch* self);
  ULONG (*Release)(IDispatch* self);
  HRESULT (*GetTypeInfoCount)(IDispatch* self, UINT* pctinfo);
  HRESULT (*GetTypeInfo)(IDispatch* self, UINT iTInfo, LCID lcid, void** ppTInfo);
  HRESULT(*GetIDsOfNames)
  (IDispatch* self, const GUID* riid, OLECHAR** rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId);
  HRESULT(*Invoke)
  (IDispatch* self, DISPID dispIdMember, const GUID* riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);
} IDispatchVtbl;
struct IDispatch {
  const IDispatchVtbl* lpVtbl;
};

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
void CoUninitialize(void);
HRESULT CLSIDFromProgID(const OLECHAR* lpszProgID, GUID* lpclsid);
HRESULT CoCreateInstance(const GUID* rclsid, void* pUnkOuter, DWORD dwClsContext, const GUID* riid, void** ppv);
BSTR SysAllocString(const OLECHAR* psz);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
HRESULT VariantClear(VARIANT* pvarg);

#define COINIT_APARTMENTTHREADED 0x2
#define CLSCTX_INPROC_SERVER 0x1
#define VT_I4 3
#define VT_R8 5
#define VT_BSTR 8
#define VT_I8 20
#define VT_BYREF 0x4000
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_PROPERTYPUT (-3)
#define E_FAIL ((HRESULT)0x80004005)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009)

static const GUID IID_NULL_ = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
static const GUID IID_IDispatch_ = {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

static int passed, failed;

static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

static DISPID id_of(IDispatch* object, const char16_t* name) {
  OLECHAR* names[1] = {(OLECHAR*)name};
  DISPID id = 0;
  HRESULT hr = object->lpVtbl->GetIDsOfNames(object, &IID_NULL_, names, 1, 0, &id);
  check(hr == 0, "GetIDsOfNames");
  return id;
}

static int same_text(BSTR a, const char16_t* b) {
  size_t n = 0;
  while (b[n]) ++n;
  if (a == NULL || SysStringLen(a) != n) return 0;
  return memcmp(a, b, n * sizeof(OLECHAR)) == 0;
}

static int contains(BSTR a, const char* ascii) {
  size_t n = strlen(ascii);
  UINT len = a ? SysStringLen(a) : 0;
  for (UINT i = 0; i + n <= len; ++i) {
    size_t k = 0;
    while (k < n && a[i + k] == (OLECHAR)ascii[k]) ++k;
    if (k == n) return 1;
  }
  return 0;
}

static HRESULT call(IDispatch* o, DISPID id, WORD flags, VARIANT* args, UINT count, VARIANT* result, EXCEPINFO* info,
                    UINT* argErr) {
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p = {args, (flags & DISPATCH_PROPERTYPUT) ? &named : NULL, count,
                  (flags & DISPATCH_PROPERTYPUT) ? 1u : 0u};
  return o->lpVtbl->Invoke(o, id, &IID_NULL_, 0, flags, &p, result, info, argErr);
}

int main(void) {
  check(sizeof(VARIANT) == 24 && offsetof(VARIANT, u) == 8, "VARIANT layout");
  check(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED) == 0, "CoInitializeEx");
  GUID clsid;
  memset(&clsid, 0, sizeof clsid);
  check(CLSIDFromProgID(u"Kordal.InvokeTest", &clsid) == 0, "CLSIDFromProgID");
  IDispatch* o = NULL;
  check(CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_IDispatch_, (void**)&o) == 0 && o,
        "CoCreateInstance");
  if (o) {
    VARIANT args[3], result;
    EXCEPINFO info;
    UINT argErr = 77;
    memset(args, 0, sizeof args);
    memset(&result, 0, sizeof result);
    memset(&info, 0, sizeof info);

    DISPID total = id_of(o, u"total");
    args[0].vt = VT_I4;
    args[0].u.lVal = 5;
    check(call(o, total, DISPATCH_PROPERTYPUT, args, 1, NULL, &info, &argErr) == 0, "put Total");
    check(call(o, total, DISPATCH_PROPERTYGET, NULL, 0, &result, &info, &argErr) == 0 && result.vt == VT_I4 &&
              result.u.lVal == 5,
          "get Total");

    DISPID owner = id_of(o, u"Owner");
    args[0].vt = VT_BSTR;
    args[0].u.bstrVal = SysAllocString(u"Ada");
    check(call(o, owner, DISPATCH_PROPERTYPUT, args, 1, NULL, &info, &argErr) == 0, "put Owner");
    VariantClear(&args[0]);
    check(call(o, owner, DISPATCH_PROPERTYGET, NULL, 0, &result, &info, &argErr) == 0 && result.vt == VT_BSTR &&
              same_text(result.u.bstrVal, u"Ada"),
          "get Owner");
    VariantClear(&result);

    /* Add(3, "xy", 2.0): the last argument comes first. 5 + 3 * 2 + 2 = 13. */
    DISPID add = id_of(o, u"Add");
    args[0].vt = VT_R8;
    args[0].u.dblVal = 2.0;
    args[1].vt = VT_BSTR;
    args[1].u.bstrVal = SysAllocString(u"xy");
    args[2].vt = VT_I4;
    args[2].u.lVal = 3;
    check(call(o, add, DISPATCH_METHOD, args, 3, &result, &info, &argErr) == 0 && result.vt == VT_I4 &&
              result.u.lVal == 13,
          "Add(3, \"xy\", 2.0)");
    check(args[1].vt == VT_BSTR && same_text(args[1].u.bstrVal, u"xy"), "arguments by value untouched");

    /* The same with a type that has no host form: refused with the argument's index. */
    VariantClear(&args[1]);
    args[1].vt = VT_I8;
    args[1].u.llVal = 1;
    argErr = 77;
    check(call(o, add, DISPATCH_METHOD, args, 3, &result, &info, &argErr) == DISP_E_BADVARTYPE && argErr == 1,
          "VT_I8 argument refused with its index");

    /* Describe(@text): the method writes the BSTR back. */
    BSTR text = SysAllocString(u"");
    args[0].vt = VT_BYREF | VT_BSTR;
    args[0].u.pbstrVal = &text;
    check(call(o, id_of(o, u"Describe"), DISPATCH_METHOD, args, 1, &result, &info, &argErr) == 0 &&
              same_text(text, u"total 13"),
          "by-reference BSTR written back");
    SysFreeString(text);

    /* A host error is an exception with its texts. */
    memset(&info, 0, sizeof info);
    argErr = 77;
    check(call(o, id_of(o, u"Close"), DISPATCH_METHOD, NULL, 0, &result, &info, &argErr) == DISP_E_EXCEPTION,
          "Close raises");
    check(info.wCode == 1000 && info.scode == 0 && argErr == 0, "EXCEPINFO code");
    check(contains(info.bstrSource, "Object:INVOKELEDGER  Service: CLOSE"), "EXCEPINFO source");
    check(contains(info.bstrDescription, "ledger closed"), "EXCEPINFO description");
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    memset(&info, 0, sizeof info);

    args[0].vt = VT_I4;
    args[0].u.lVal = 1;
    check(call(o, total, DISPATCH_PROPERTYPUTREF, args, 1, NULL, &info, &argErr) == E_FAIL,
          "PROPERTYPUTREF alone gives E_FAIL");
    check(call(o, 0x70000FFF, DISPATCH_METHOD, NULL, 0, &result, &info, &argErr) == DISP_E_MEMBERNOTFOUND,
          "unknown DISPID");
    check(call(o, total, DISPATCH_PROPERTYGET, NULL, 0, &result, &info, &argErr) == 0 && result.u.lVal == 13,
          "state after the refused calls");
    o->lpVtbl->Release(o);
  }
  CoUninitialize();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
