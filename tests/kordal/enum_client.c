/* An outside client of a collection served by Kordal+, written from the public Windows
 * documentation only (tests/abi/public_com.h, no header of the library). It creates
 * "Kordal.EnumTest" (four strings, ranked alpha, beta, delta, gamma), asks its
 * IDispatch for DISPID_NEWENUM, queries the answer for IEnumVARIANT and walks it with Next, Skip,
 * Reset and Clone, including the calls the enumerator must refuse. Sizes follow the 64-bit layout. */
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

static int is_text(const VARIANT* v, const char* ascii) {
  size_t n = strlen(ascii);
  if (v->vt != VT_BSTR || v->u.bstrVal == NULL || SysStringLen(v->u.bstrVal) != n) return 0;
  for (size_t i = 0; i < n; ++i)
    if (v->u.bstrVal[i] != (OLECHAR)ascii[i]) return 0;
  return 1;
}

/* Next(celt) into a fresh array: the HRESULT; *fetched and the texts (joined by ",") in out. */
static HRESULT next_texts(IEnumVARIANT* e, ULONG celt, ULONG* fetched, char* out, size_t size) {
  VARIANT v[8];
  memset(v, 0, sizeof v);
  *fetched = 99;
  out[0] = 0;
  HRESULT hr = e->lpVtbl->Next(e, celt, v, fetched);
  for (ULONG i = 0; i < *fetched && i < celt && i < 8; ++i) {
    char item[32] = "?";
    if (v[i].vt == VT_BSTR) {
      UINT len = SysStringLen(v[i].u.bstrVal);
      for (UINT k = 0; k < len && k < sizeof item - 1; ++k) item[k] = (char)v[i].u.bstrVal[k];
      item[len < sizeof item - 1 ? len : sizeof item - 1] = 0;
    }
    if (i > 0) strncat(out, ",", size - strlen(out) - 1);
    strncat(out, item, size - strlen(out) - 1);
    VariantClear(&v[i]);
  }
  return hr;
}

int main(void) {
  check(sizeof(VARIANT) == 24 && offsetof(VARIANT, u) == 8, "VARIANT layout");
  check(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED) == 0, "CoInitializeEx");
  GUID clsid;
  memset(&clsid, 0, sizeof clsid);
  check(CLSIDFromProgID(u"Kordal.EnumTest", &clsid) == 0, "CLSIDFromProgID");
  IDispatch* o = NULL;
  check(CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_IDispatch_, (void**)&o) == 0 && o,
        "CoCreateInstance");
  IEnumVARIANT* e = NULL;
  if (o) {
    DISPPARAMS none = {NULL, NULL, 0, 0};
    VARIANT result;
    memset(&result, 0, sizeof result);
    HRESULT hr = o->lpVtbl->Invoke(o, DISPID_NEWENUM, &IID_NULL_, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none,
                                   &result, NULL, NULL);
    check(hr == S_OK && (result.vt == VT_UNKNOWN || result.vt == VT_DISPATCH) && result.u.punkVal,
          "Invoke(DISPID_NEWENUM) answers an object");
    if (hr == S_OK && result.u.punkVal) {
      IUnknown* unknown = (IUnknown*)result.u.punkVal;
      check(unknown->lpVtbl->QueryInterface(unknown, &IID_IEnumVARIANT_, (void**)&e) == S_OK && e,
            "QueryInterface(IEnumVARIANT)");
    }
    VariantClear(&result);
  }
  if (e) {
    char texts[128];
    ULONG fetched = 0;
    check(next_texts(e, 2, &fetched, texts, sizeof texts) == S_OK && fetched == 2 && !strcmp(texts, "alpha,beta"),
          "Next(2) from the start");
    check(e->lpVtbl->Skip(e, 1) == S_OK, "Skip(1)");
    check(next_texts(e, 3, &fetched, texts, sizeof texts) == S_FALSE && fetched == 1 && !strcmp(texts, "gamma"),
          "Next(3) with one left");
    check(next_texts(e, 1, &fetched, texts, sizeof texts) == S_FALSE && fetched == 0, "Next(1) at the end");
    check(e->lpVtbl->Skip(e, 5) == S_FALSE, "Skip past the end");

    check(e->lpVtbl->Reset(e) == S_OK, "Reset");
    VARIANT one;
    memset(&one, 0, sizeof one);
    check(e->lpVtbl->Next(e, 1, &one, NULL) == S_OK && is_text(&one, "alpha"), "Next(1) without a counter");
    VariantClear(&one);

    /* The clone shares the enumerator's position. */
    IEnumVARIANT* clone = NULL;
    check(e->lpVtbl->Clone(e, &clone) == S_OK && clone, "Clone");
    if (clone) {
      check(next_texts(clone, 1, &fetched, texts, sizeof texts) == S_OK && !strcmp(texts, "beta"), "clone Next");
      check(next_texts(e, 1, &fetched, texts, sizeof texts) == S_OK && !strcmp(texts, "delta"),
            "Next after the clone's");
      clone->lpVtbl->Release(clone);
    }

    /* Refused calls: no array, no counter for more than one element, no clone pointer. */
    VARIANT two[2];
    memset(two, 0, sizeof two);
    fetched = 99;
    check(e->lpVtbl->Next(e, 2, NULL, &fetched) == E_INVALIDARG && fetched == 0, "Next without an array");
    check(e->lpVtbl->Next(e, 2, two, NULL) == E_POINTER && two[0].vt == VT_EMPTY, "Next(2) without a counter");
    check(e->lpVtbl->Clone(e, NULL) == E_POINTER, "Clone without a pointer");
    check(next_texts(e, 1, &fetched, texts, sizeof texts) == S_OK && !strcmp(texts, "gamma"),
          "refused calls moved nothing");
    e->lpVtbl->Release(e);
  }
  if (o) o->lpVtbl->Release(o);
  CoUninitialize();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 && passed > 0 ? 0 : 1;
}
