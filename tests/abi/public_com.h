/* The COM and OLE Automation declarations of the outside C clients among the tests, written from
 * the public Windows documentation alone. The clients include this file and no header of the
 * project, so that they see the libraries as any program written against the documentation
 * would: if a layout or a calling convention of the library drifted from the documented one, they
 * would notice. Sizes follow the 64-bit layout. */
#ifndef TESTS_ABI_PUBLIC_COM_H
#define TESTS_ABI_PUBLIC_COM_H

#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

/* HRESULT, LONG and SCODE are signed 32-bit, so every failure code below, whose top bit is set,
   compares less than zero, and the success codes S_OK and S_FALSE do not. */
typedef int32_t HRESULT, LONG, SCODE;
typedef uint32_t DWORD, ULONG, UINT, LCID;
typedef uint16_t WORD, VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef int32_t DISPID;
/* OLECHAR is fixed at 16-bit code units through char16_t, so strings keep the two-byte width of
   the documentation even where wchar_t is four bytes wide. */
typedef char16_t OLECHAR;
/* A BSTR points at its first character and keeps its length in front of it, so such strings are
   made only with SysAllocString or SysAllocStringLen and freed with SysFreeString, never with
   plain allocation. */
typedef OLECHAR* BSTR;
typedef void* HKEY;

/* 4 + 2 + 2 + 8 bytes leave no padding, so a GUID is 16 bytes. */
typedef struct {
  uint32_t Data1;
  uint16_t Data2, Data3;
  uint8_t Data4[8];
} GUID;

typedef struct VARIANT VARIANT;
/* vt and the three reserved words fill the first 8 bytes, so the union starts at offset 8; its
   widest member, brecVal with two pointers, is 16 bytes, which makes a VARIANT 24 bytes. */
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    int32_t lVal;
    int64_t llVal;
    int16_t iVal;
    VARIANT_BOOL boolVal;
    double dblVal;
    BSTR bstrVal;
    BSTR* pbstrVal;
    void* punkVal;
    void* parray;
    VARIANT* pvarVal;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  } u;
};

/* Two pointers and two 32-bit counts give 24 bytes; as documented, the positional arguments lie in
   rgvarg in reverse order, the last argument first. */
typedef struct {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

/* The two WORDs take 4 bytes and padding puts bstrSource at offset 8; the later fields fall at 16,
   24, 32, 40, 48 and 56, for 64 bytes in all. */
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

typedef struct IUnknown IUnknown;
/* Callers reach these functions by slot position, not by name, so the order of the members is the
   interface and must not change. */
typedef struct {
  HRESULT (*QueryInterface)(IUnknown* self, const GUID* riid, void** ppv);
  ULONG (*AddRef)(IUnknown* self);
  ULONG (*Release)(IUnknown* self);
} IUnknownVtbl;
struct IUnknown {
  const IUnknownVtbl* lpVtbl;
};

typedef struct IDispatch IDispatch;
/* The first three slots repeat IUnknown in the same order, so an IDispatch pointer also works
   where an IUnknown pointer is expected. */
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

typedef struct IEnumVARIANT IEnumVARIANT;
typedef struct {
  HRESULT (*QueryInterface)(IEnumVARIANT* self, const GUID* riid, void** ppv);
  ULONG (*AddRef)(IEnumVARIANT* self);
  ULONG (*Release)(IEnumVARIANT* self);
  /* As documented, Next answers S_FALSE when it fetches fewer than celt elements, which is how the
     end of the enumeration shows. */
  HRESULT (*Next)(IEnumVARIANT* self, ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched);
  HRESULT (*Skip)(IEnumVARIANT* self, ULONG celt);
  HRESULT (*Reset)(IEnumVARIANT* self);
  HRESULT (*Clone)(IEnumVARIANT* self, IEnumVARIANT** ppEnum);
} IEnumVARIANTVtbl;
struct IEnumVARIANT {
  const IEnumVARIANTVtbl* lpVtbl;
};

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
void CoUninitialize(void);
HRESULT CLSIDFromProgID(const OLECHAR* lpszProgID, GUID* lpclsid);
HRESULT CoCreateInstance(const GUID* rclsid, void* pUnkOuter, DWORD dwClsContext, const GUID* riid, void** ppv);
BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
UINT SysStringLen(BSTR bstr);
void SysFreeString(BSTR bstrString);
HRESULT VariantClear(VARIANT* pvarg);
void* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(void* psa);

#define COINIT_APARTMENTTHREADED 0x2
#define CLSCTX_INPROC_SERVER 0x1

#define VT_EMPTY 0
#define VT_NULL 1
#define VT_I2 2
#define VT_I4 3
#define VT_R8 5
#define VT_BSTR 8
#define VT_DISPATCH 9
#define VT_ERROR 10
#define VT_BOOL 11
#define VT_VARIANT 12
#define VT_UNKNOWN 13
#define VT_I8 20
/* VT_ARRAY and VT_BYREF are flags OR-ed onto a base type: VT_ARRAY | VT_VARIANT gives 0x200C. */
#define VT_ARRAY 0x2000
#define VT_BYREF 0x4000

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
/* A property put passes its value as a named argument with this DISPID. */
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004)
#define DISP_E_TYPEMISMATCH ((HRESULT)0x80020005)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008)
#define DISP_E_EXCEPTION ((HRESULT)0x80020009)
#define DISP_E_BADPARAMCOUNT ((HRESULT)0x8002000E)

/* These are static const, so each file that includes the header holds its own copy. */
static const GUID IID_NULL_ = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
static const GUID IID_IUnknown_ = {0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IDispatch_ = {0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID IID_IEnumVARIANT_ = {0x00020404, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

#endif
