// COM base services that need no running COM library: the task allocator, GUID text
// (StringFromGUID2 and friends), new GUIDs and GUID comparison. Implemented in
// platform/oleaut/; activation, class objects and apartments are declared in objbase.h.
#pragma once

#include "wtypes.h"

KP_BEGIN_C

// ---- Task allocator ----
// CoTaskMemAlloc(0) returns a valid, distinct block; CoTaskMemRealloc(NULL, cb) allocates,
// CoTaskMemRealloc(pv, 0) frees pv and returns NULL; on failure NULL is returned and pv is
// left intact. CoTaskMemFree(NULL) does nothing.
WINOLEAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
WINOLEAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
WINOLEAPI_(void) CoTaskMemFree(LPVOID pv);

// ---- GUID text ----
// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case) and returns the number of
// characters written including the terminator (39), or 0 if cchMax is below 39.
WINOLEAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The text in a CoTaskMemAlloc'd buffer the caller frees with CoTaskMemFree.
// E_INVALIDARG for a null out-pointer, E_OUTOFMEMORY when the buffer cannot be allocated.
WINOLEAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
WINOLEAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Parses the braced form (hexadecimal digits of either case). A null text gives CLSID_NULL
// and S_OK. Malformed text gives CO_E_CLASSSTRING and leaves *pclsid unchanged. Text that
// does not start with "{" is a ProgID: it is looked up only once the COM runtime has
// installed its resolver; without one the result is CO_E_CLASSSTRING.
WINOLEAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// As CLSIDFromString for the braced form, without ProgIDs; malformed text gives
// E_INVALIDARG and leaves *lpiid unchanged.
WINOLEAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// A random (version 4, RFC 4122 variant) GUID from the system's random source.
WINOLEAPI CoCreateGuid(GUID* pguid);
WINOLEAPI_(BOOL) IsEqualGUID(REFGUID rguid1, REFGUID rguid2);

KP_END_C

#ifndef IsEqualIID
#define IsEqualIID(riid1, riid2) IsEqualGUID(riid1, riid2)
#endif
#ifndef IsEqualCLSID
#define IsEqualCLSID(rclsid1, rclsid2) IsEqualGUID(rclsid1, rclsid2)
#endif
