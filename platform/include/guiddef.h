// GUID, its aliases and comparison. The well-known interface identifiers the platform
// exports live in kpguids.h.
#pragma once

#include "windef.h"

// Sixteen bytes with no padding, as the static_assert below checks: a 32-bit, two 16-bit fields
// and eight single bytes.
typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;

typedef GUID IID, CLSID, FMTID, UUID;
typedef GUID *LPGUID, *LPIID, *LPCLSID, *LPFMTID;
typedef const GUID* LPCGUID;

#ifdef __cplusplus
// References in C++ and pointers in C, so C callers pass &guid where C++ callers pass guid.
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const FMTID& REFFMTID;
#else
typedef const GUID* REFGUID;
typedef const IID* REFIID;
typedef const CLSID* REFCLSID;
typedef const FMTID* REFFMTID;
#endif

#ifdef __cplusplus
// Compares the three integer fields and then the eight Data4 bytes.
inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
#define InlineIsEqualGUID(a, b) ((a) == (b))
#endif

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
