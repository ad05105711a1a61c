// Internal hook between GUID text parsing and the COM runtime: CLSIDFromString hands a
// text that is not a braced GUID to the resolver the COM runtime installs (its
// CLSIDFromProgID), so this area needs no registry access of its own.
#pragma once

#include "guiddef.h"
#include "wtypes.h"

typedef HRESULT (*kp_ProgIDResolver)(LPCOLESTR progid, CLSID* pclsid);

// Installs (or, with NULL, removes) the resolver; returns the previous one. Exported so
// that tests can install a resolver of their own.
KP_EXTERN_C DECLSPEC_EXPORT kp_ProgIDResolver kp_SetProgIDResolver(kp_ProgIDResolver resolver);
