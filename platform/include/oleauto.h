// OLE Automation data type services: BSTR allocation, VARIANT life cycle and type coercion,
// the Var*From* conversion family, date/time conversions and SAFEARRAY management.
// Implemented in platform/oleaut/; the signatures are the documented Windows ones, so code
// written against the Windows documentation links unchanged.
#pragma once

#include "wtypes.h"

// Locale identifiers the conversions accept. Every locale is formatted and parsed as
// US English (period decimal separator, M/D/YYYY dates, 12-hour clock with AM/PM).
#ifndef LOCALE_USER_DEFAULT
#define LOCALE_USER_DEFAULT ((LCID)0x0400)
#endif
#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT ((LCID)0x0800)
#endif
#ifndef LOCALE_INVARIANT
#define LOCALE_INVARIANT ((LCID)0x007f)
#endif
#ifndef LOCALE_NEUTRAL
#define LOCALE_NEUTRAL ((LCID)0x0000)
#endif
#ifndef LOCALE_NOUSEROVERRIDE
#define LOCALE_NOUSEROVERRIDE 0x80000000
#endif

// wFlags of VariantChangeType / VariantChangeTypeEx.
#define VARIANT_NOVALUEPROP 0x01     // do not ask an object for its default (DISPID_VALUE) property
#define VARIANT_ALPHABOOL 0x02       // VT_BOOL to VT_BSTR gives "True"/"False" instead of "-1"/"0"
#define VARIANT_NOUSEROVERRIDE 0x04  // use the locale's system settings
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10  // localized "True"/"False" (English here)
#define VARIANT_CALENDAR_THAI 0x20
#define VARIANT_CALENDAR_GREGORIAN 0x40
#define VARIANT_USE_NLS 0x80

// dwFlags of the Var*From* functions.
#define VAR_TIMEVALUEONLY ((DWORD)0x00000001)
#define VAR_DATEVALUEONLY ((DWORD)0x00000002)
#define VAR_VALIDDATE ((DWORD)0x00000004)
#define VAR_CALENDAR_HIJRI ((DWORD)0x00000008)
#define VAR_LOCALBOOL ((DWORD)0x00000010)
#define VAR_FORMAT_NOSUBSTITUTE ((DWORD)0x00000020)
#define VAR_FOURDIGITYEARS ((DWORD)0x00000040)
#define VAR_CALENDAR_THAI ((DWORD)0x00000080)
#define VAR_CALENDAR_GREGORIAN ((DWORD)0x00000100)

// Range of a DATE: 1 January 100 to 31 December 9999.
#define VTDATEGRE_MIN (-657434)
#define VTDATEGRE_MAX 2958465

typedef LONGLONG LONG64;
typedef ULONGLONG ULONG64;

KP_BEGIN_C

// ---- BSTR ----
// A BSTR points just after a 4-byte byte-length prefix; the text may hold embedded NULs and
// is always followed by a NUL character. A null BSTR is a valid empty string for every
// function below.
WINOLEAUTAPI_(BSTR) SysAllocString(const OLECHAR* psz);
// psz NULL: the contents are left uninitialised, but the terminator is written.
WINOLEAUTAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Copies len bytes (no code-page conversion); psz NULL leaves them uninitialised.
WINOLEAUTAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len);
// Both return TRUE on success, FALSE (and the old string unchanged) on failure.
WINOLEAUTAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
WINOLEAUTAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
WINOLEAUTAPI_(void) SysFreeString(BSTR bstrString);
WINOLEAUTAPI_(UINT) SysStringLen(BSTR pbstr);     // characters, embedded NULs counted
WINOLEAUTAPI_(UINT) SysStringByteLen(BSTR bstr);  // bytes, as the prefix holds them

// ---- VARIANT ----
WINOLEAUTAPI_(void) VariantInit(VARIANTARG* pvarg);
// Frees what the VARIANT owns (BSTR, SAFEARRAY, recursively) and releases interfaces;
// DISP_E_BADVARTYPE for an invalid type, DISP_E_ARRAYISLOCKED for a locked array (the
// VARIANT is left as it was in both cases).
WINOLEAUTAPI VariantClear(VARIANTARG* pvarg);
// Deep copy: clears pvargDest first; BSTRs and arrays are duplicated, interfaces AddRef'd.
WINOLEAUTAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);
// As VariantCopy, resolving one level of VT_BYREF.
WINOLEAUTAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc);
// Converts pvarSrc to vt into pvargDest (which may be pvarSrc). On failure the
// destination is left unchanged. Results: DISP_E_BADVARTYPE, DISP_E_TYPEMISMATCH,
// DISP_E_OVERFLOW, E_OUTOFMEMORY, E_INVALIDARG.
WINOLEAUTAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt);
WINOLEAUTAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid, USHORT wFlags,
                                 VARTYPE vt);

// ---- Var*From* conversions (the same rules as VariantChangeType) ----
WINOLEAUTAPI VarR8FromCy(CY cyIn, DOUBLE* pdblOut);
WINOLEAUTAPI VarCyFromR8(DOUBLE dblIn, CY* pcyOut);
WINOLEAUTAPI VarR8FromDec(const DECIMAL* pdecIn, DOUBLE* pdblOut);
WINOLEAUTAPI VarDecFromR8(DOUBLE dblIn, DECIMAL* pdecOut);
WINOLEAUTAPI VarCyFromDec(const DECIMAL* pdecIn, CY* pcyOut);
WINOLEAUTAPI VarDecFromCy(CY cyIn, DECIMAL* pdecOut);
WINOLEAUTAPI VarUI1FromR8(DOUBLE dblIn, BYTE* pbOut);
WINOLEAUTAPI VarI2FromR8(DOUBLE dblIn, SHORT* psOut);
WINOLEAUTAPI VarI4FromR8(DOUBLE dblIn, LONG* plOut);
WINOLEAUTAPI VarI8FromR8(DOUBLE dblIn, LONG64* pi64Out);
WINOLEAUTAPI VarR8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut);
WINOLEAUTAPI VarI4FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONG* plOut);
WINOLEAUTAPI VarI8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, LONG64* pi64Out);
WINOLEAUTAPI VarCyFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, CY* pcyOut);
WINOLEAUTAPI VarDecFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DECIMAL* pdecOut);
WINOLEAUTAPI VarBoolFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, VARIANT_BOOL* pboolOut);
// Accepts "M/D/YYYY", "YYYY-MM-DD", month names ("January 2, 2026"), each optionally
// followed by a time "h:mm[:ss] [AM|PM]", or a time alone (day 0). Two-digit years below
// 30 are 20xx, others 19xx.
WINOLEAUTAPI VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut);
WINOLEAUTAPI VarBstrFromI4(LONG lIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
WINOLEAUTAPI VarBstrFromI8(LONG64 i64In, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
WINOLEAUTAPI VarBstrFromR4(FLOAT fltIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
WINOLEAUTAPI VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
WINOLEAUTAPI VarBstrFromCy(CY cyIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
WINOLEAUTAPI VarBstrFromDec(const DECIMAL* pdecIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
// "True" / "False".
WINOLEAUTAPI VarBstrFromBool(VARIANT_BOOL boolIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);
// "1/2/2026 3:04:05 PM"; a date without time of day gives the date alone ("1/2/2026"),
// day 0 gives the time alone ("12:00:00 AM"); VAR_DATEVALUEONLY / VAR_TIMEVALUEONLY
// select one part.
WINOLEAUTAPI VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);

// ---- Dates ----
// Both return TRUE on success, FALSE for a date outside 1/1/100 .. 12/31/9999 or an
// invalid field. Milliseconds are ignored on the way in; the way out rounds to the
// nearest second.
WINOLEAUTAPI_(INT) SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
WINOLEAUTAPI_(INT) VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);
WINOLEAUTAPI_(INT) DosDateTimeToVariantTime(USHORT wDosDate, USHORT wDosTime, DOUBLE* pvtime);
WINOLEAUTAPI_(INT) VariantTimeToDosDateTime(DOUBLE vtime, USHORT* pwDosDate, USHORT* pwDosTime);

// ---- SAFEARRAY ----
// Bounds given to SafeArrayCreate and index vectors given to the element functions are in
// dimension order: element 0 is the leftmost dimension (dimension 1). The descriptor's own
// rgsabound stores them reversed (rgsabound[0] is the rightmost dimension). Elements are
// laid out with the leftmost index varying fastest.
WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
// pvExtra: for VT_UNKNOWN / VT_DISPATCH, a pointer to the element interface's IID.
// VT_RECORD arrays are not supported (NULL is returned).
WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreateEx(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound, PVOID pvExtra);
WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
WINOLEAUTAPI SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
WINOLEAUTAPI SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
// Allocates zeroed element storage for a descriptor whose cbElements and bounds are set.
WINOLEAUTAPI SafeArrayAllocData(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayDestroy(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayDestroyData(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayDestroyDescriptor(SAFEARRAY* psa);
WINOLEAUTAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa);
// nDim is 1-based from the leftmost dimension; DISP_E_BADINDEX when out of range.
WINOLEAUTAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
WINOLEAUTAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
WINOLEAUTAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
WINOLEAUTAPI SafeArrayGetIID(SAFEARRAY* psa, GUID* pguid);
WINOLEAUTAPI SafeArraySetIID(SAFEARRAY* psa, REFGUID guid);
WINOLEAUTAPI SafeArrayLock(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayUnlock(SAFEARRAY* psa);
WINOLEAUTAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
WINOLEAUTAPI SafeArrayUnaccessData(SAFEARRAY* psa);
// The array should be locked by the caller; the address is that of the element itself.
WINOLEAUTAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
// GetElement writes a copy of the element to the memory at pv (a new BSTR, a VariantCopy,
// an AddRef'd interface). PutElement stores a copy and frees / releases the element it
// replaces; as documented, pv is the BSTR or interface pointer itself for VT_BSTR,
// VT_UNKNOWN and VT_DISPATCH arrays, and a pointer to the value for every other type.
WINOLEAUTAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
WINOLEAUTAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// A deep copy; psa NULL gives *ppsaOut NULL and S_OK.
WINOLEAUTAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// Deep-copies the elements into a target of the same shape and element type (E_INVALIDARG
// otherwise), freeing the target's previous elements.
WINOLEAUTAPI SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget);
// Changes the rightmost dimension (the descriptor's rgsabound[0]); elements cut off are
// freed, new ones zeroed.
WINOLEAUTAPI SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);

KP_END_C
