// What a member of an IDispatch is, as its type information describes it: a method, a
// property read without arguments, or a property read with indices. Used to tell methods from
// properties without invoking anything; servers without type information are probed instead
// (com_object.cpp). Plain C++ over COM calls: nothing here touches Lua, raises or throws.
#pragma once

#include "oaidl.h"

namespace kordal_script {

enum class MemberKind { kUnknown, kMethod, kProperty, kIndexedProperty };

MemberKind KindFromTypeInfo(IDispatch* dispatch, DISPID id);

}  // namespace kordal_script
