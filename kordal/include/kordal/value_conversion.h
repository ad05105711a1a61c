// The public value conversions of Kordal+: host values (`Usual`) to Automation VARIANTs and
// back, host arrays to SAFEARRAYs of any rank and back. The same functions are host functions
// under these names.
//
// Failures are raised through the thread's host error handler as `KordalOLEBaseError` objects
// carrying the HRESULT (DISP_E_BADVARTYPE for a value or VARIANT type that has no counterpart,
// DISP_E_BADINDEX or E_INVALIDARG for a SAFEARRAY that contradicts itself, the code of the failed
// SAFEARRAY service otherwise). When the handler returns, so do these functions.
#pragma once

#include <cstdint>

#include <host/array.h>
#include <host/usual.h>
#include <oaidl.h>
#include <objbase.h>

#include "kordal/export.h"

namespace kordal {

// Fills target from value. byRefStore non-null: by-reference mode (target refers to the store,
// VT_BYREF|VT_VARIANT with passAsVariant, else VT_BYREF|the value's type). Arrays become
// SAFEARRAYs of VARIANTs with every dimension starting at lowerBound.
KORDAL_API void KordalConvertUsual2Variant(const host::Usual& value, VARIANT* target, VARIANT* byRefStore,
                                           bool passAsVariant, int32_t lowerBound);
// The host value of a VARIANT (by-reference VARIANTs are read through). byRef: callers pass
// false. addRef: incoming interface pointers get one more reference for the wrapper made for
// them. *lowerBound (when given) receives the first dimension's lower bound of an array.
KORDAL_API host::Usual KordalConvertVariant2Usual(const VARIANT* v, bool byRef, bool addRef, int32_t* lowerBound);
// The empty value of a VARIANT type: x is a VARIANT pointer (PTR) or a VT number.
KORDAL_API host::Usual KordalConvertVariant2EmptyUsual(const host::Usual& x);
// Fills v's SAFEARRAY from array: a new one for VT_ARRAY|type, the caller's existing one for
// VT_BYREF|VT_ARRAY|type (v's payload points at the SAFEARRAY pointer).
KORDAL_API void KordalConvertQuenArray2SafeArray(const host::Array& array, VARIANT* v, bool passAsVariant,
                                                 int32_t lowerBound);
// The nested host array of a VARIANT holding a SAFEARRAY (directly or by reference).
KORDAL_API host::Array KordalConvertSafeArray2QuenArray(const VARIANT* v, bool addRef, int32_t* lowerBound);

}  // namespace kordal
