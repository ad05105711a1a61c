// Classes: one descriptor per class with its parent, members in declaration order, visibility
// and the entry point of each method, access and assign. Classes come from C++ (builder.h) or
// are declared at run time without a C++ type; members can be added to either at run time.
// Lookups are resolved through inheritance and cached per class.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/args.h"
#include "host/export.h"
#include "host/symbol.h"
#include "host/usual.h"

namespace host {

class Object;
class Array;
class Visitor;
class Class;

enum class Visibility : uint8_t { Exported, Hidden, Protected };
enum class MemberKind : uint8_t { Field, Method, Access, Assign };

// The code behind a method, access or assign. For an assign, args[0] is the new value and the
// rest are its extra arguments.
using NativeFn = std::function<Usual(Object& self, Args args)>;
// Field storage of a C++ member (set by the builder); a field without them lives in a slot.
using FieldGetFn = std::function<Usual(Object& self)>;
using FieldPutFn = std::function<void(Object& self, const Usual& v)>;  // raises on a wrong type

// One member. Its address is stable for the process: it is the member's entry point.
struct HOST_API Member {
  Symbol name;
  MemberKind kind = MemberKind::Method;
  Visibility visibility = Visibility::Exported;
  int32_t argCount = 0;  // declared arguments of an access/assign/method; -1 = any
  Class* owner = nullptr;
  NativeFn fn;        // method, access, assign
  FieldGetFn get;     // C++ field
  FieldPutFn put;     // C++ field
  int32_t slot = -1;  // field kept in Object::Slot
  // For a C++ field that holds host values (Usual, Array, Ref): the collector's visit and clear.
  std::function<void(Object&, Visitor&)> traverse;
  std::function<void(Object&)> clear;
  std::string qualifiedName;  // "CLASS:NAME", upper case: the routine name for CallerName
};

// Builds a fresh object of the class's C++ type (inherited from the parent when not set).
using Factory = std::function<Object*()>;

class HOST_API Class {
 public:
  Symbol Name() const noexcept { return name_; }
  std::string_view NameText() const noexcept;
  Class* Parent() const noexcept;
  // Own members, in declaration order (a redeclared member keeps its place).
  std::vector<const Member*> Members() const;
  // Own and inherited members, parent's first, in declaration order.
  std::vector<const Member*> AllMembers() const;
  // Resolved through inheritance; visibility is not checked.
  const Member* FindMethod(Symbol s) const noexcept;
  const Member* FindAccess(Symbol s) const noexcept;
  const Member* FindAssign(Symbol s) const noexcept;
  const Member* FindField(Symbol s) const noexcept;
  const Member* Find(MemberKind k, Symbol s) const noexcept;
  bool IsSubclassOf(const Class* other) const noexcept;  // a class counts as its own subclass
  bool IsRuntimeDeclared() const noexcept { return runtime_; }

  // Internal state; use the functions below.
  Class(Symbol name, Symbol parent, bool runtime);
  ~Class();
  struct Impl;
  Impl* impl() const noexcept { return impl_; }

 private:
  Symbol name_;
  bool runtime_ = false;
  Impl* impl_ = nullptr;
};

HOST_API Class* FindClass(Symbol name) noexcept;
HOST_API Class* FindClass(std::string_view name);
// Declares a class at run time, derived from parent (null symbol: no parent). Its instances are of
// the parent's C++ type. Fails (null) when the name is taken or the parent is not a class.
HOST_API Class* DeclareClass(Symbol name, Symbol parent);
// Member declarations (at run time or from the builder). A member of the same kind and name in the
// same class is replaced in place. They return the new member, or null for a null class or name.
HOST_API const Member* DeclareMethod(Class* cls, Symbol name, NativeFn fn, Visibility v = Visibility::Exported,
                                     int32_t argCount = -1);
HOST_API const Member* DeclareAccess(Class* cls, Symbol name, int32_t argCount, NativeFn fn,
                                     Visibility v = Visibility::Exported);
HOST_API const Member* DeclareAssign(Class* cls, Symbol name, int32_t argCount, NativeFn fn,
                                     Visibility v = Visibility::Exported);
// A field kept in the object's slots.
HOST_API const Member* DeclareField(Class* cls, Symbol name, Visibility v = Visibility::Exported);
// A member described in full (the builder uses it for C++ fields).
HOST_API const Member* DeclareMember(Class* cls, Member m);
// Sets the C++ factory of a class (builder.h does it for default-constructible types).
HOST_API void SetFactory(Class* cls, Factory f);

// Questions about classes and objects (a non-object value answers false / the null symbol).
HOST_API bool IsClass(Symbol name) noexcept;
HOST_API bool IsClassOf(Symbol cls, Symbol parent) noexcept;        // inheritance counts; a class is its own
HOST_API bool IsInstanceOf(const Usual& obj, Symbol cls) noexcept;  // inheritance counts
HOST_API bool IsMethodOf(const Usual& obj, Symbol name) noexcept;   // exported method
HOST_API bool IsAccess(const Usual& obj, Symbol name) noexcept;
HOST_API bool IsAssign(const Usual& obj, Symbol name) noexcept;
HOST_API bool IsField(const Usual& obj, Symbol name) noexcept;  // exported field
HOST_API Symbol ClassName(const Usual& obj) noexcept;
// Symbols of the exported fields, own and inherited, in declaration order.
HOST_API Array IvarList(const Usual& obj);
// Symbols of the exported methods.
HOST_API Array MethodList(const Usual& obj);
// Declared argument count of an access; -1 when the object has no such access.
HOST_API int32_t GetAccessArgCount(const Usual& obj, Symbol name) noexcept;
// The entry point of method name as implemented by the parent of obj's class (or further up),
// null when the parent has none. Call it with CallMember (late_binding.h).
HOST_API const Member* FindSuperMethod(const Usual& obj, Symbol name) noexcept;

}  // namespace host
