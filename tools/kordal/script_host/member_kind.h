// What a member of an IDispatch is, as type information describes it: a method, a property
// read without arguments, or a property read with indices; and where that type information
// comes from. Used to tell methods from properties without invoking anything; members nothing
// describes are probed instead (com_object.cpp). Plain C++ over COM calls: nothing here
// touches Lua, raises or throws.
#pragma once

#include "oaidl.h"
#include "typelib.h"

namespace kordal_script {

enum class MemberKind { kUnknown, kMethod, kProperty, kIndexedProperty };

// The kind of the member named `name` (without regard to case), as `info` describes it. The
// member is looked up by name, not by the DISPID the object gave: a description numbered
// otherwise than the object (a type library written apart from the server) still describes
// each name, and a number is never taken for another member's.
MemberKind KindFromTypeInfo(ITypeInfo* info, const OLECHAR* name);

// The type information the object gives of itself (IDispatch::GetTypeInfo), else its class's
// default interface through IProvideClassInfo. S_OK with a reference the caller releases.
HRESULT OwnTypeInfo(IDispatch* dispatch, ITypeInfo** info);

// The object's class through IPersist::GetClassID.
bool PersistedClassId(IDispatch* dispatch, CLSID* clsid);

}  // namespace kordal_script
