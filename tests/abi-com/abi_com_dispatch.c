/* An outside client of libkplatform.so, written from the public Windows documentation only:
 * its declarations come from tests/abi/public_com.h, no header of the project. It creates
 * the COM test server's object by its ProgID with CoInitializeEx, CLSIDFromProgID and
 * CoCreateInstance, and calls it late-bound through IDispatch::GetIDsOfNames and Invoke.
 * Sizes follow the 64-bit layout: VARIANT is 24 bytes with its value at offset 8. */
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

static DISPID id_of(IDispatch* object, const char16_t* name, HRESULT* hr) {
  OLECHAR* names[1] = {(OLECHAR*)name};
  DISPID id = 0;
  *hr = object->lpVtbl->GetIDsOfNames(object, &IID_NULL_, names, 1, 0, &id);
  return id;
}

static int same_text(const OLECHAR* a, const char16_t* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

int main(void) {
  check(sizeof(VARIANT) == 24 && offsetof(VARIANT, u) == 8, "VARIANT layout");
  check(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED) == 0, "CoInitializeEx");

  GUID clsid;
  memset(&clsid, 0, sizeof clsid);
  check(CLSIDFromProgID(u"Kordal.ComTestServer", &clsid) == 0, "CLSIDFromProgID");
  check(clsid.Data1 == 0x6F1C2A3Bu && clsid.Data4[7] == 0xF7, "CLSID of the ProgID");

  IDispatch* object = NULL;
  check(CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_IDispatch_, (void**)&object) == 0 && object,
        "CoCreateInstance");
  if (object) {
    HRESULT hr;
    DISPID add = id_of(object, u"Add", &hr);
    check(hr == 0, "GetIDsOfNames Add");
    VARIANT args[2], result;
    memset(args, 0, sizeof args);
    memset(&result, 0, sizeof result);
    args[0].vt = VT_I4; /* the last argument comes first */
    args[0].u.lVal = 1000;
    args[1].vt = VT_I4;
    args[1].u.lVal = 234;
    DISPPARAMS params = {args, NULL, 2, 0};
    UINT argErr = 0;
    hr = object->lpVtbl->Invoke(object, add, &IID_NULL_, 0, DISPATCH_METHOD, &params, &result, NULL, &argErr);
    check(hr == 0 && result.vt == VT_I4 && result.u.lVal == 1234, "Invoke Add(234, 1000)");

    DISPID name = id_of(object, u"Name", &hr);
    check(hr == 0, "GetIDsOfNames Name");
    VARIANT value;
    memset(&value, 0, sizeof value);
    value.vt = VT_BSTR;
    value.u.bstrVal = SysAllocString(u"from C");
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS putParams = {&value, &put, 1, 1};
    hr = object->lpVtbl->Invoke(object, name, &IID_NULL_, 0, DISPATCH_PROPERTYPUT, &putParams, NULL, NULL, &argErr);
    check(hr == 0, "Invoke Name put");
    VariantClear(&value);
    DISPPARAMS none = {NULL, NULL, 0, 0};
    hr = object->lpVtbl->Invoke(object, name, &IID_NULL_, 0, DISPATCH_PROPERTYGET, &none, &result, NULL, &argErr);
    check(hr == 0 && result.vt == VT_BSTR && same_text(result.u.bstrVal, u"from C"), "Invoke Name get");
    VariantClear(&result);

    id_of(object, u"NoSuchMember", &hr);
    check(hr == DISP_E_UNKNOWNNAME, "GetIDsOfNames of an unknown name");
    check(object->lpVtbl->Release(object) == 0, "Release");
  }
  CoUninitialize();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
