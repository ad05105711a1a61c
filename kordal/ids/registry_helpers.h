// Thin helpers over the system registry and the system's ProgID look-up, used by server
// registration. They return false (or the system's HRESULT) on any failing call and raise nothing.
#pragma once

#include <string>
#include <string_view>

#include <host/usual.h>
#include <objbase.h>

#include "kordal/com_objects.h"

namespace kordal {

// KordalCreateRegKeyValuePair and KordalRemoveRegKey are declared in kordal/com_objects.h:
// the first opens or creates the key, writes the REG_SZ value (its bytes and the terminating
// zero) and closes the key, true only when all three calls succeed (the key is closed also when
// the write fails); the second is one RegDeleteKeyA.
// The ProgID of a class into *progId (empty on failure); the system's HRESULT.
HRESULT QuenProgIDFromCLSID(const host::Usual& clsid, std::string* progId);

}  // namespace kordal
