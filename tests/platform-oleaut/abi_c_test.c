/* A C program that knows libkplatform.so only from the public Windows documentation: it
 * declares the Automation types and functions it calls itself (no project header) and
 * checks that the library agrees on sizes, layouts and calling signatures. Exit status 0
 * means every check passed; each failure prints one line. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef int32_t HRESULT;
typedef struct {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
} GUID;
typedef struct {
  uint32_t cElements;
  int32_t lLbound;
} SAFEARRAYBOUND;
typedef struct {
  uint16_t cDims, fFeatures;
  uint32_t cbElements, cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;
typedef struct {
  uint16_t vt, wReserved1, wReserved2, wReserved3;
  union {
    int32_t lVal;
    double dblVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
    struct {
      void *pvRecord, *pRecInfo;
    } rec;
  } u;
} VARIANT;

enum { VT_I4 = 3, VT_R8 = 5, VT_BSTR = 8, VT_ARRAY = 0x2000 };

BSTR SysAllocStringLen(const OLECHAR*, unsigned);
unsigned SysStringLen(BSTR);
void SysFreeString(BSTR);
void VariantInit(VARIANT*);
HRESULT VariantClear(VARIANT*);
HRESULT VariantChangeType(VARIANT*, const VARIANT*, uint16_t, uint16_t);
HRESULT VarR8FromCy(int64_t, double*);
SAFEARRAY* SafeArrayCreate(uint16_t, unsigned, SAFEARRAYBOUND*);
HRESULT SafeArrayPutElement(SAFEARRAY*, int32_t*, void*);
HRESULT SafeArrayGetUBound(SAFEARRAY*, unsigned, int32_t*);
HRESULT SafeArrayDestroy(SAFEARRAY*);
int StringFromGUID2(const GUID*, OLECHAR*, int);
HRESULT CLSIDFromString(const OLECHAR*, GUID*);
HRESULT StringFromIID(const GUID*, OLECHAR**);
void* CoTaskMemAlloc(size_t);
void CoTaskMemFree(void*);
int IsEqualGUID(const GUID*, const GUID*);

static int failures = 0;
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static int equals_ascii(const OLECHAR* w, const char* a) {
  for (; *a; ++a, ++w)
    if (*w != (OLECHAR)*a) return 0;
  return *w == 0;
}

int main(void) {
  CHECK(sizeof(VARIANT) == 24);
  CHECK(offsetof(VARIANT, u) == 8);

  static const OLECHAR text[] = {'a', 0, 'b'};
  BSTR b = SysAllocStringLen(text, 3);
  uint32_t prefix;
  memcpy(&prefix, (char*)b - 4, 4);
  CHECK(prefix == 6);
  CHECK(SysStringLen(b) == 3 && b[3] == 0);
  SysFreeString(b);

  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_I4;
  in.u.lVal = 42;
  CHECK(VariantChangeType(&out, &in, 0, VT_BSTR) == 0);
  CHECK(out.vt == VT_BSTR && equals_ascii(out.u.bstrVal, "42"));
  CHECK(VariantClear(&out) == 0 && out.vt == 0);
  in.vt = 15;
  CHECK(VariantChangeType(&out, &in, 0, VT_R8) == (HRESULT)0x80020008); /* DISP_E_BADVARTYPE */

  double d = 0;
  CHECK(VarR8FromCy(15000, &d) == 0 && d == 1.5); /* CY passed by value as a 64-bit integer */

  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 1}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  int32_t ub = 0, idx[2] = {2, 1}, v = 21;
  CHECK(psa != NULL && psa->cDims == 2 && psa->cbElements == 4);
  CHECK(SafeArrayGetUBound(psa, 2, &ub) == 0 && ub == 3);
  CHECK(SafeArrayPutElement(psa, idx, &v) == 0 && ((int32_t*)psa->pvData)[1] == 21);
  idx[1] = 4;
  CHECK(SafeArrayPutElement(psa, idx, &v) == (HRESULT)0x8002000B); /* DISP_E_BADINDEX */
  CHECK(SafeArrayDestroy(psa) == 0);

  static const GUID dispatch = {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  OLECHAR buf[39];
  CHECK(StringFromGUID2(&dispatch, buf, 39) == 39);
  CHECK(equals_ascii(buf, "{00020400-0000-0000-C000-000000000046}"));
  GUID back;
  CHECK(CLSIDFromString(buf, &back) == 0 && IsEqualGUID(&back, &dispatch));
  OLECHAR* text_iid = NULL;
  CHECK(StringFromIID(&dispatch, &text_iid) == 0 && equals_ascii(text_iid, "{00020400-0000-0000-C000-000000000046}"));
  CoTaskMemFree(text_iid);
  void* block = CoTaskMemAlloc(10);
  CHECK(block != NULL);
  CoTaskMemFree(block);

  if (failures == 0) printf("Automation ABI: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
