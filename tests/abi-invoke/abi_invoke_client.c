/* An outside client of an automation server built on Kordal+, written from the public Windows
 * documentation only (tests/abi/public_com.h, no header of the library). It creates
 * "Kordal.InvokeTest" (a host class served through ActiveXServer) and drives it
 * through IDispatch::GetIDsOfNames and Invoke: property writes and reads, a method with a LONG, a
 * BSTR and a DOUBLE argument, a by-reference BSTR the method changes, a server error reported as
 * an exception, and the calls the server must refuse. Sizes follow the 64-bit layout. */
#include <stdio.h>
#include <string.h>

#include "../abi/public_com.h"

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
