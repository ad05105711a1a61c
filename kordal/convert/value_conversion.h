// Value conversion between host values (`Usual`) and Automation VARIANTs, host arrays and
// SAFEARRAYs, host objects and interface pointers: the library's C++ side of the conversion
// functions. The public names (`KordalConvertUsual2Variant`, ...) are declared in
// kordal/value_conversion.h; this header adds what the layers above need beyond them.
//
// Contract:
// - Every failure is raised through KordalGenComError with its HRESULT (or is a host error raised
//   by host code the conversion runs, such as `KordalSubstituteIDispatchClass`). When the
//   handler returns, the functions return too: the HRESULT ones answer the code they raised,
//   the value ones an empty value. Callers that want a code instead of a raise run them under
//   host::ProtectErrors (HresultOfRaised turns what was caught into the code).
// - Nothing is read from a SAFEARRAY before its descriptor was checked (CheckSafeArray): its
//   rank, element size, data pointer and element count must agree with each other and with the
//   element type the VARIANT names, and the count must stay under kMaxArrayElements.
// - A VARIANT type word the conversion tables do not list gives DISP_E_BADVARTYPE.
#pragma once

#include <cstdint>

#include <host/array.h>
#include <host/usual.h>
#include <oaidl.h>
#include <objbase.h>

#include "kordal/value_conversion.h"

namespace kordal {

// The day number of 30 December 1899, day 0 of Automation dates.
inline constexpr int32_t kAutomationDateBase = 2415019;
// The largest SAFEARRAY (elements over all dimensions) converted to a host array, and the
// deepest rank: beyond them the array is refused with E_INVALIDARG before it is read.
inline constexpr uint64_t kMaxArrayElements = uint64_t(1) << 24;
inline constexpr uint32_t kMaxArrayRank = 64;

// Options the server-side Invoke adds to the Part's conversions. addRefInterfaces: an interface
// pointer of an existing interface object placed in a VARIANT gets one AddRef (the receiver of
// an out-value owns the reference it gets); the plain conversion adds none.
struct ConvertSettings {
  bool passAsVariant = false;
  int32_t lowerBound = 1;
  bool addRefInterfaces = false;
};

// KordalConvertUsual2Variant with the extra setting; returns the code it raised, or S_OK.
HRESULT UsualToVariant(const host::Usual& value, VARIANT* target, VARIANT* byRefStore, const ConvertSettings& s);
// KordalConvertQuenArray2SafeArray with the extra setting; returns the code it raised, or S_OK.
HRESULT QuenArrayToSafeArray(const host::Array& array, VARIANT* v, const ConvertSettings& s);
// KordalConvertVariant2Usual; *hr (when given) receives the code it raised, or S_OK.
host::Usual VariantToUsual(const VARIANT* v, bool addRef, int32_t* lowerBound, HRESULT* hr);
// KordalConvertSafeArray2QuenArray; *hr (when given) receives the code it raised, or S_OK.
host::Array SafeArrayToQuenArray(const VARIANT* v, bool addRef, int32_t* lowerBound, HRESULT* hr);

// The checks every SAFEARRAY passes before it is read: S_OK, E_INVALIDARG (rank 0 or above
// kMaxArrayRank, no data for a non-empty array, an element count that overflows or exceeds
// kMaxArrayElements) or DISP_E_BADINDEX (an element size or feature flags that contradict the
// element type). elementType is the type the caller's VARIANT names (without VT_ARRAY/VT_BYREF).
HRESULT CheckSafeArray(const SAFEARRAY* psa, VARTYPE elementType) noexcept;

// The interface pointer a host object travels as: an `IUnknown_` gives its own pointer (VT_DISPATCH
// when it is an `IDispatch_` or `ActiveXServer`), any other object the IDispatch pointer of a new
// `ActiveXServer` for it. *type receives VT_DISPATCH or VT_UNKNOWN. Null with a raised error when
// the server cannot be made.
void* InterfacePointerOfObject(const host::Usual& object, VARTYPE* type, bool addRef);
// `CreateIDispatch`: the proxy object for an incoming IDispatch pointer (class chosen by
// `KordalSubstituteIDispatchClass` when the program defines it).
host::Usual CreateIDispatch(IDispatch* pointer);

// The HRESULT a raised value stands for: the code of a `KordalOLEBaseError`, else fallback.
HRESULT HresultOfRaised(const host::Usual& raised, HRESULT fallback) noexcept;

}  // namespace kordal
