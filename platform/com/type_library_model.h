// The in-memory form of a type library file (TYPELIB-FORMAT.md) shared by its reader, the
// ITypeLib / ITypeInfo objects and type library registration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "typelib.h"

namespace kp::com {

struct TypeMember {
  DISPID id;
  std::string name;
  INVOKEKIND kind;
};

struct ImplementedType {
  size_t typeIndex;  // index of a dispinterface in TypeLibrary::types
  INT flags;         // IMPLTYPEFLAG_*
};

struct TypeDefinition {
  TYPEKIND kind;  // TKIND_DISPATCH or TKIND_COCLASS
  GUID guid;
  std::string name;
  std::string help;
  std::vector<TypeMember> members;           // dispinterfaces
  std::vector<ImplementedType> implemented;  // coclasses
};

struct TypeLibrary {
  GUID libid;
  WORD major = 0;
  WORD minor = 0;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN32;
  WORD flags = 0;
  std::string name;
  std::string help;
  std::vector<TypeDefinition> types;
};

// Reads a type library file. Codes: TYPE_E_CANTLOADLIBRARY (no such file or not readable),
// TYPE_E_INVALIDSTATE (not a type library), TYPE_E_UNSUPFORMAT (a newer format version),
// TYPE_E_INVDATAREAD (a malformed line), TYPE_E_SIZETOOBIG (over the size limit).
HRESULT ReadTypeLibraryFile(const std::string& path, std::shared_ptr<const TypeLibrary>* library);
// The same from text already in memory.
HRESULT ParseTypeLibrary(const std::string& text, std::shared_ptr<const TypeLibrary>* library);

// A new ITypeLib over a parsed library.
HRESULT CreateTypeLibObject(std::shared_ptr<const TypeLibrary> library, ITypeLib** typeLib);

}  // namespace kp::com
