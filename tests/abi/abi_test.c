/* A C program that has never seen the project's headers: it declares the Windows types and
 * functions it uses itself, as the public Windows documentation gives them, links against
 * libkplatform.so and checks that the library honours that binary interface: type sizes and
 * layouts (VARIANT 24 bytes with its payload at 8, GUID 16 bytes, the BSTR length prefix,
 * SAFEARRAY bounds stored in reverse), calling conventions and documented results.
 *
 * Functions are declared weak: one the library does not export is reported and its checks are
 * skipped (exit code 77, which CTest reports as a skipped test), rather than failing the link.
 */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Types, from the documentation's definitions for a 64-bit build. ---- */
typedef uint8_t BYTE;
/* Characters are fixed at 16 bits, the UTF-16 unit of the documented interface, independent of the
   size of wchar_t. */
typedef uint16_t WORD, USHORT, VARTYPE, WCHAR, OLECHAR;
typedef uint32_t DWORD, ULONG, UINT;
/* LONG is 32 bits even where C's long has 64, as the documented 64-bit layout requires. */
typedef int32_t LONG, BOOL, HRESULT, SCODE;
typedef int16_t SHORT, VARIANT_BOOL;
typedef int64_t LONGLONG;
typedef double DOUBLE, DATE;
typedef float FLOAT;
typedef uintptr_t DWORD_PTR;
typedef OLECHAR* BSTR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

/* 4 + 2 + 2 + 8 bytes with no padding, as the assertion below checks. */
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, CLSID;

/* Both views are 8 bytes: two 32-bit halves, or one 64-bit integer. */
typedef union tagCY {
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  LONGLONG int64;
} CY;

typedef struct tagSAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
} SAFEARRAYBOUND;

/* 2 + 2 + 4 + 4 bytes put pvData at offset 16 and the bounds at 24. Only one bound is declared,
   but a descriptor with cDims dimensions carries cDims of them, which safeArrays reads. */
typedef struct tagSAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY;

/* vt and three reserved words fill 8 bytes, so the union starts at 8. Its widest member, brecord
   with two pointers, is 16 bytes, which gives 24 in all. */
typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    void* punkVal;
    SAFEARRAY* parray;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecord;
  } u;
} VARIANT;

/* A layout mistake in these declarations fails the build, before any library call could misread a
   value. */
_Static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
_Static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes on a 64-bit build");
_Static_assert(offsetof(VARIANT, u) == 8, "VARIANT payload at offset 8");

/* ---- Constants, as documented. ---- */
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_MR_MID_NOT_FOUND 317L
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)((LONG)0x80000001))
#define KEY_READ 0x20019
#define KEY_ALL_ACCESS 0xF003F
#define REG_SZ 1
#define REG_DWORD 4
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
#define CP_ACP 0
#define CP_UTF8 65001
#define VT_EMPTY 0
#define VT_I4 3
#define VT_BSTR 8
#define S_OK ((HRESULT)0)
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000

/* ---- Functions, with their documented signatures. ---- */
#define WEAK __attribute__((weak))
/* Weak declarations leave the address of a function the library does not export null, which have()
   tests for. */
extern LONG RegCreateKeyExA(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, void*, PHKEY, DWORD*) WEAK;
extern LONG RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) WEAK;
extern LONG RegSetValueExA(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) WEAK;
extern LONG RegQueryValueExA(HKEY, LPCSTR, DWORD*, DWORD*, BYTE*, DWORD*) WEAK;
extern LONG RegEnumKeyExA(HKEY, DWORD, LPSTR, DWORD*, DWORD*, LPSTR, DWORD*, void*) WEAK;
extern LONG RegDeleteKeyA(HKEY, LPCSTR) WEAK;
extern LONG RegCloseKey(HKEY) WEAK;
extern int MultiByteToWideChar(UINT, DWORD, LPCSTR, int, WCHAR*, int) WEAK;
extern int WideCharToMultiByte(UINT, DWORD, const WCHAR*, int, LPSTR, int, LPCSTR, BOOL*) WEAK;
extern BSTR SysAllocString(const OLECHAR*) WEAK;
extern BSTR SysAllocStringLen(const OLECHAR*, UINT) WEAK;
extern UINT SysStringLen(BSTR) WEAK;
extern void SysFreeString(BSTR) WEAK;
extern void VariantInit(VARIANT*) WEAK;
extern HRESULT VariantClear(VARIANT*) WEAK;
extern SAFEARRAY* SafeArrayCreate(VARTYPE, UINT, SAFEARRAYBOUND*) WEAK;
extern HRESULT SafeArrayPutElement(SAFEARRAY*, LONG*, void*) WEAK;
extern HRESULT SafeArrayGetElement(SAFEARRAY*, LONG*, void*) WEAK;
extern HRESULT SafeArrayGetLBound(SAFEARRAY*, UINT, LONG*) WEAK;
extern HRESULT SafeArrayGetUBound(SAFEARRAY*, UINT, LONG*) WEAK;
extern HRESULT SafeArrayDestroy(SAFEARRAY*) WEAK;
extern int StringFromGUID2(const GUID*, OLECHAR*, int) WEAK;
extern HRESULT CLSIDFromString(const OLECHAR*, CLSID*) WEAK;
extern void* CoTaskMemAlloc(size_t) WEAK;
extern void CoTaskMemFree(void*) WEAK;
extern DWORD FormatMessageA(DWORD, const void*, DWORD, DWORD, LPSTR, DWORD, va_list*) WEAK;
extern DWORD GetLastError(void) WEAK;
extern void SetLastError(DWORD) WEAK;

/* failures counts failed checks; skipped counts whole groups whose functions were missing. */
static int failures;
static int skipped;

/* A failed check prints its file, line and expression and lets the group go on, so a single run
   reports every failure. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* True when every named function is exported; otherwise reports the group as skipped. */
static int have(const char* group, int count, ...) {
  /* The arguments come in count pairs of name and pointer. The loop does not stop at the first
     missing one, so every absent function of the group is printed, while the group adds only one
     to skipped. */
  va_list ap;
  int ok = 1;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) {
    const char* name = va_arg(ap, const char*);
    void* fn = va_arg(ap, void*);
    if (!fn) {
      printf("SKIP %s: %s is not exported\n", group, name);
      ok = 0;
    }
  }
  va_end(ap);
  if (!ok) ++skipped;
  return ok;
}
/* Expands to the pair have() reads: the function's name as text, then its address. */
#define FN(f) #f, (void*)(f)

static void registry(void) {
  if (!have("registry", 7, FN(RegCreateKeyExA), FN(RegOpenKeyExA), FN(RegSetValueExA), FN(RegQueryValueExA),
            FN(RegEnumKeyExA), FN(RegDeleteKeyA), FN(RegCloseKey)))
    return;
  HKEY k = NULL, r = NULL;
  DWORD disp = 0;
  /* One call creates both AbiTest and Leaf. The REG_CREATED_NEW_KEY check relies on main having
     removed the registry file first. */
  CHECK(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\AbiTest\\Leaf", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &k, &disp) ==
        ERROR_SUCCESS);
  CHECK(disp == REG_CREATED_NEW_KEY);
  /* The size 4 covers "abc" and its terminator. */
  CHECK(RegSetValueExA(k, "Text", 0, REG_SZ, (const BYTE*)"abc", 4) == ERROR_SUCCESS);
  DWORD forty = 40;
  CHECK(RegSetValueExA(k, "Number", 0, REG_DWORD, (const BYTE*)&forty, sizeof forty) == ERROR_SUCCESS);
  CHECK(RegCloseKey(k) == ERROR_SUCCESS);

  /* Opened under different case to check that key names match without regard to case, as the value
     names "text" and "number" do below. */
  CHECK(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\abitest\\LEAF", 0, KEY_READ, &r) == ERROR_SUCCESS);
  char buf[8];
  DWORD type = 0, size = 0;
  /* A null data pointer asks only for the type and the size the value needs. */
  CHECK(RegQueryValueExA(r, "text", NULL, &type, NULL, &size) == ERROR_SUCCESS && size == 4 && type == REG_SZ);
  /* With room for 3 bytes of a 4-byte value the call must fail with ERROR_MORE_DATA and report the
     4 bytes it needs. */
  size = 3;
  CHECK(RegQueryValueExA(r, "text", NULL, NULL, (BYTE*)buf, &size) == ERROR_MORE_DATA && size == 4);
  size = sizeof buf;
  CHECK(RegQueryValueExA(r, "text", NULL, NULL, (BYTE*)buf, &size) == ERROR_SUCCESS && memcmp(buf, "abc", 4) == 0);
  DWORD n = 0;
  size = sizeof n;
  CHECK(RegQueryValueExA(r, "number", NULL, &type, (BYTE*)&n, &size) == ERROR_SUCCESS && n == 40 && type == REG_DWORD);
  CHECK(RegCloseKey(r) == ERROR_SUCCESS);
  /* A handle already closed must be refused. */
  CHECK(RegCloseKey(r) == ERROR_INVALID_HANDLE);

  CHECK(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\AbiTest", 0, KEY_READ, &r) == ERROR_SUCCESS);
  char name[16];
  DWORD cch = sizeof name;
  /* cch goes in as the buffer size and comes back as the name's length without its terminator: 4
     for "Leaf". */
  CHECK(RegEnumKeyExA(r, 0, name, &cch, NULL, NULL, NULL, NULL) == ERROR_SUCCESS && strcmp(name, "Leaf") == 0 &&
        cch == 4);
  cch = sizeof name;
  /* Index 1 is past the only subkey. */
  CHECK(RegEnumKeyExA(r, 1, name, &cch, NULL, NULL, NULL, NULL) == ERROR_NO_MORE_ITEMS);
  RegCloseKey(r);
  /* A key that still has a subkey cannot be deleted; the leaf goes first, then its parent, and a
     later open must find nothing. */
  CHECK(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\AbiTest") == ERROR_ACCESS_DENIED);
  CHECK(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\AbiTest\\Leaf") == ERROR_SUCCESS);
  CHECK(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\AbiTest") == ERROR_SUCCESS);
  CHECK(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\AbiTest", 0, KEY_READ, &r) == ERROR_FILE_NOT_FOUND);
  /* The zero-extended spelling of a predefined key some callers write. */
  CHECK(RegCreateKeyExA((HKEY)(uintptr_t)0x80000000u, ".abitest", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &k, NULL) ==
        ERROR_SUCCESS);
  RegCloseKey(k);
  /* Deleted through the sign-extended constant and in other case, so both spellings must name the
     same root. */
  CHECK(RegDeleteKeyA(HKEY_CLASSES_ROOT, ".ABITEST") == ERROR_SUCCESS);
}

static void codePages(void) {
  if (!have("code pages", 2, FN(MultiByteToWideChar), FN(WideCharToMultiByte))) return;
  /* Five characters in six bytes, since é takes two; with the terminator that makes 6 wide units
     and 7 bytes back in UTF-8. */
  const char utf8[] = "h\xc3\xa9llo";
  WCHAR w[16];
  /* A null buffer of size 0 asks only for the count needed. */
  CHECK(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0) == 6); /* -1 counts the terminator */
  CHECK(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, 16) == 6);
  CHECK(w[0] == 'h' && w[1] == 0xE9 && w[5] == 0);
  char back[16];
  /* 7 = h (1) + é (2) + llo (3) + terminator (1). */
  CHECK(WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL) == 7);
  CHECK(WideCharToMultiByte(CP_UTF8, 0, w, -1, back, sizeof back, NULL, NULL) == 7 && strcmp(back, utf8) == 0);
  /* The ANSI code page is Windows-1252: 0x80 is the euro sign. */
  CHECK(MultiByteToWideChar(CP_ACP, 0, "\x80", 1, w, 16) == 1 && w[0] == 0x20AC);
  /* An explicit length keeps embedded NULs. */
  CHECK(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, w, 16) == 3 && w[1] == 0 && w[2] == 'b');
}

static void bstrs(void) {
  if (!have("BSTR", 3, FN(SysAllocStringLen), FN(SysStringLen), FN(SysFreeString))) return;
  /* The embedded NUL and the explicit length 4 check that the length, not the first zero, bounds
     the string. */
  static const OLECHAR text[] = {'a', 'b', 0, 'c'};
  BSTR b = SysAllocStringLen(text, 4);
  CHECK(b != NULL);
  if (!b) return;
  CHECK(SysStringLen(b) == 4);
  uint32_t prefix;
  /* The 32-bit prefix holds the byte length: 4 characters × 2 = 8, terminator excluded. */
  memcpy(&prefix, (const char*)b - 4, 4);
  CHECK(prefix == 8); /* the byte length, just before the characters */
  /* b[4] is the terminator the allocation adds after the counted characters. */
  CHECK(b[2] == 0 && b[3] == 'c' && b[4] == 0);
  SysFreeString(b);
  /* A null BSTR must be accepted: freeing it does nothing and its length is 0. */
  SysFreeString(NULL);
  CHECK(SysStringLen(NULL) == 0);
}

static void variants(void) {
  if (!have("VARIANT", 4, FN(VariantInit), FN(VariantClear), FN(SysAllocString), FN(SysStringLen))) return;
  VARIANT v;
  /* Filling with 0xAB makes VariantInit's effect visible: without it vt would read 0xABAB instead
     of VT_EMPTY. */
  memset(&v, 0xAB, sizeof v);
  VariantInit(&v);
  CHECK(v.vt == VT_EMPTY);
  static const OLECHAR hi[] = {'h', 'i', 0};
  v.vt = VT_BSTR;
  v.u.bstrVal = SysAllocString(hi);
  CHECK(SysStringLen(v.u.bstrVal) == 2);
  CHECK(VariantClear(&v) == S_OK); /* frees the BSTR: a leak checker would see it otherwise */
  CHECK(v.vt == VT_EMPTY);
  /* Clearing a VARIANT that owns nothing still resets vt. */
  v.vt = VT_I4;
  v.u.lVal = 7;
  CHECK(VariantClear(&v) == S_OK && v.vt == VT_EMPTY);
}

static void safeArrays(void) {
  if (!have("SAFEARRAY", 5, FN(SafeArrayCreate), FN(SafeArrayPutElement), FN(SafeArrayGetElement),
            FN(SafeArrayGetLBound), FN(SafeArrayDestroy)))
    return;
  /* Dimension 1 (leftmost): 2 elements from 0; dimension 2: 3 elements from 10. */
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 10}};
  /* Elements of 4 bytes, 2 × 3 = 6 of them. */
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  CHECK(psa != NULL);
  if (!psa) return;
  CHECK(psa->cDims == 2 && psa->cbElements == 4);
  /* The descriptor keeps the bounds in reverse: the leftmost dimension last. */
  CHECK(psa->rgsabound[1].cElements == 2 && psa->rgsabound[1].lLbound == 0);
  CHECK(psa->rgsabound[0].cElements == 3 && psa->rgsabound[0].lLbound == 10);
  LONG lb = -1, ub = -1;
  /* Dimensions are numbered from 1 in the index order: dimension 2 starts at 10, and dimension 1
     ends at 0 + 2 − 1 = 1. SafeArrayGetUBound is outside the group's list, so it is checked only
     when exported. */
  CHECK(SafeArrayGetLBound(psa, 2, &lb) == S_OK && lb == 10);
  if (SafeArrayGetUBound) CHECK(SafeArrayGetUBound(psa, 1, &ub) == S_OK && ub == 1);
  /* The index vector lists the leftmost dimension first; the leftmost index varies fastest
   * in memory. */
  LONG at[2] = {1, 11};
  LONG value = 4242, got = 0;
  CHECK(SafeArrayPutElement(psa, at, &value) == S_OK);
  CHECK(((LONG*)psa->pvData)[1 + 1 * 2] == 4242);
  CHECK(SafeArrayGetElement(psa, at, &got) == S_OK && got == 4242);
  /* Index 2 lies past dimension 1's upper bound of 1. */
  LONG outside[2] = {2, 11};
  CHECK(SafeArrayGetElement(psa, outside, &got) == DISP_E_BADINDEX);
  CHECK(SafeArrayDestroy(psa) == S_OK);
}

static void guids(void) {
  if (!have("GUID text", 2, FN(StringFromGUID2), FN(CLSIDFromString))) return;
  const GUID g = {0x5AC4F5FF, 0xFA59, 0x4658, {0xB5, 0xF9, 0x5F, 0xB1, 0x41, 0x14, 0x6F, 0xA0}};
  OLECHAR text[40];
  /* 38 characters of braced text plus the terminator make 39. */
  CHECK(StringFromGUID2(&g, text, 40) == 39); /* characters written, terminator included */
  const char* want = "{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}";
  int same = 1;
  /* Each expected byte is widened through unsigned char before it is compared with a 16-bit
     character. */
  for (int i = 0; i < 39; ++i) same &= text[i] == (OLECHAR)(unsigned char)want[i];
  CHECK(same);
  /* A buffer of 38 has no room for the terminator, so nothing is written and 0 comes back. */
  CHECK(StringFromGUID2(&g, text, 38) == 0); /* too small */
  CLSID back;
  memset(&back, 0, sizeof back);
  CHECK(CLSIDFromString(text, &back) == S_OK && memcmp(&back, &g, sizeof g) == 0);
  /* These two are outside the group's list and are tried only when both are exported. */
  if (CoTaskMemAlloc && CoTaskMemFree) {
    void* p = CoTaskMemAlloc(64);
    CHECK(p != NULL);
    CoTaskMemFree(p);
  }
}

static void messages(void) {
  if (!have("messages", 3, FN(FormatMessageA), FN(GetLastError), FN(SetLastError))) return;
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, ERROR_FILE_NOT_FOUND, 0,
                           buf, sizeof buf, NULL);
  /* The returned count excludes the terminator but includes the trailing CR LF. */
  CHECK(n == strlen("The system cannot find the file specified.\r\n") &&
        strcmp(buf, "The system cannot find the file specified.\r\n") == 0);
  /* With FORMAT_MESSAGE_ARGUMENT_ARRAY the va_list pointer is read as an array of pointer-sized
     values: %1 takes the text and %2!d! prints 42 as a decimal, giving "Hello world, 42", 15
     characters. */
  DWORD_PTR args[2] = {(DWORD_PTR) "world", (DWORD_PTR)42};
  n = FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "Hello %1, %2!d!", 0, 0, buf,
                     sizeof buf, (va_list*)args);
  CHECK(n == 15 && strcmp(buf, "Hello world, 42") == 0);
  /* Cleared first so that the check below sees the error the failing call sets, not one left over. */
  SetLastError(0);
  /* A message number with no system text must fail with ERROR_MR_MID_NOT_FOUND. */
  n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, 0x2345678, 0, buf, sizeof buf,
                     NULL);
  CHECK(n == 0 && GetLastError() == ERROR_MR_MID_NOT_FOUND);
  SetLastError(1234);
  CHECK(GetLastError() == 1234);
}

int main(void) {
  /* Start from an empty registry file (the test names it in KORDAL_REGISTRY). */
  const char* file = getenv("KORDAL_REGISTRY");
  /* Without a named scratch file the test exits with 1 before anything is removed or any registry
     call is made. */
  if (!file || !*file) {
    fprintf(stderr, "KORDAL_REGISTRY must name a scratch file\n");
    return 1;
  }
  char side[4096];
  /* The file and its -wal and -shm side files are removed; results are ignored because any of them
     may not exist yet. */
  remove(file);
  snprintf(side, sizeof side, "%s-wal", file);
  remove(side);
  snprintf(side, sizeof side, "%s-shm", file);
  remove(side);

  /* registry() runs first, on the emptied file, because its REG_CREATED_NEW_KEY check needs keys
     that do not exist yet. */
  registry();
  codePages();
  bstrs();
  variants();
  safeArrays();
  guids();
  messages();
  printf("%d failed checks, %d groups skipped\n", failures, skipped);
  /* Any failed check gives 1 even if groups were skipped; otherwise 77 marks a partial run and 0 a
     full one. */
  if (failures) return 1;
  return skipped ? 77 : 0;
}
