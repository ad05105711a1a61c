// Free functions around identifiers: new GUIDs, the text of an identifier, checks of the text
// form, and the filling of 64-bit integer structures from 32-bit values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <host/usual.h>
#include <objbase.h>

namespace kordal {

// A new GUID object (or an all-zero NULLGUID when the system fails) into *out; the system's
// HRESULT. Never raises.
HRESULT KordalGenerateGUID(host::Usual* out);
// The text of an identifier (a GUID object, or anything the GUID constructor takes as its only
// argument) into *text; the HRESULT of that text conversion.
HRESULT QuenStringFromIID(const host::Usual& id, std::string* text);
bool KordalIsHexNumber(std::string_view text);
bool KordalIsValidCLSID(std::string_view text);
void LISet32(LARGE_INTEGER* target, int32_t value);
void ULISet32(ULARGE_INTEGER* target, uint32_t value);

}  // namespace kordal
