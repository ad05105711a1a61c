// Late binding: calls by name on any value. Send finds an exported method, IVarGet / IVarPut an
// exported field or an access / assign (with extra arguments for indexed ones), through the
// class's cached member table. Names a class lacks go to its NoMethod / NoIVarGet / NoIVarPut;
// without those, and for calls on values that are not objects, an Error is raised through the
// current handler (error.h) and the call answers what the handler returned.
//
// Arguments may be by-reference values (Usual::Ref); the callee's writes land in the caller's
// variables. Every late-bound call pushes the routine's name ("CLASS:METHOD") on the thread's
// name stack for CallerName (process.h).
#pragma once

#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/args.h"
#include "host/array.h"
#include "host/class.h"
#include "host/export.h"
#include "host/symbol.h"
#include "host/usual.h"

namespace host {

HOST_API Usual Send(const Usual& target, Symbol name, Args args);
// The same with an argument array; elements whose flag is set are passed by reference and
// receive the callee's writes (flags may be shorter than args: missing flags are false).
HOST_API Usual SendArray(const Usual& target, Symbol name, Array args, const std::vector<bool>& byRef = {});
// Calls the implementation of name found from the parent of cls upward (the super call of a
// method of class cls) on self.
HOST_API Usual SendSuper(const Usual& self, const Class* cls, Symbol name, Args args);
// Calls one member's entry point directly on self (no lookup, no visibility check).
HOST_API Usual CallMember(const Member* m, const Usual& self, Args args);

// Reads a field or an access. With arguments only accesses qualify (indexed access).
HOST_API Usual IVarGet(const Usual& target, Symbol name, Args args = {});
// Writes a field or an assign; the assign receives value first, then the extra arguments.
HOST_API Usual IVarPut(const Usual& target, Symbol name, const Usual& value, Args args = {});
// The same, for a class's own code: hidden and protected members are reachable.
HOST_API Usual IVarGetSelf(const Usual& self, Symbol name, Args args = {});
HOST_API Usual IVarPutSelf(const Usual& self, Symbol name, const Usual& value, Args args = {});

// The name a NoMethod in progress on this thread was called for (null symbol outside NoMethod).
// NoMethod receives the caller's arguments unchanged; NoIVarGet receives the name then the extra
// arguments; NoIVarPut receives the name, the value, then the extra arguments.
HOST_API Symbol NoMethodName() noexcept;

// Global functions by name.
HOST_API void RegisterFunction(Symbol name, NativeFn fn);  // self is unused (a dummy object)
HOST_API bool IsFunction(Symbol name) noexcept;
HOST_API Usual CallFunction(Symbol name, Args args);  // unknown name: EG_NOFUNC

// A code block: C++ code as a value (tag CODEBLOCK).
using BlockFn = std::function<Usual(Args args)>;
HOST_API Usual MakeBlock(BlockFn fn);
// Evaluates a code block, or sends Eval to an object; anything else raises EG_DATATYPE.
HOST_API Usual Eval(const Usual& blockOrObject, Args args = {});

// Creates an instance of the class by name and sends it Init with the arguments (when the class
// has Init). Unknown class: EG_NOCLASS; a class with no C++ factory: EG_CREATE.
HOST_API Usual CreateInstance(Symbol cls, Args args = {});

// Variadic conveniences: Send(obj, "Add", 1, "x"), Send(obj, sym, Usual::Ref(v)).
namespace detail {
template <class... A>
struct ArgPack {
  Usual items[sizeof...(A) == 0 ? 1 : sizeof...(A)];
  explicit ArgPack(A&&... a) : items{Usual(std::forward<A>(a))...} {}
  Args args() { return Args(items, sizeof...(A)); }
};
template <class... A>
inline constexpr bool NotArgs = (!std::is_same_v<std::decay_t<A>, Args> && ...);
}  // namespace detail

template <class... A>
requires detail::NotArgs<A...> Usual Send(const Usual& target, Symbol name, A&&... a) {
  detail::ArgPack<A...> p(std::forward<A>(a)...);
  return Send(target, name, p.args());
}
template <class... A>
requires detail::NotArgs<A...> Usual Send(const Usual& target, std::string_view name, A&&... a) {
  detail::ArgPack<A...> p(std::forward<A>(a)...);
  return Send(target, String2Symbol(name), p.args());
}
inline Usual Send(const Usual& target, std::string_view name, Args args) {
  return Send(target, String2Symbol(name), args);
}
template <class... A>
requires detail::NotArgs<A...> Usual IVarGet(const Usual& target, std::string_view name, A&&... a) {
  detail::ArgPack<A...> p(std::forward<A>(a)...);
  return IVarGet(target, String2Symbol(name), p.args());
}
template <class... A>
requires detail::NotArgs<A...> Usual IVarPut(const Usual& target, std::string_view name, const Usual& value, A&&... a) {
  detail::ArgPack<A...> p(std::forward<A>(a)...);
  return IVarPut(target, String2Symbol(name), value, p.args());
}
template <class... A>
requires detail::NotArgs<A...> Usual CallFunction(std::string_view name, A&&... a) {
  detail::ArgPack<A...> p(std::forward<A>(a)...);
  return CallFunction(String2Symbol(name), p.args());
}
template <class... A>
requires detail::NotArgs<A...> Usual Eval(const Usual& block, A&&... a) {
  detail::ArgPack<A...> p(std::forward<A>(a)...);
  return Eval(block, p.args());
}
template <class... A>
requires detail::NotArgs<A...> Usual CreateInstance(std::string_view cls, A&&... a) {
  detail::ArgPack<A...> p(std::forward<A>(a)...);
  return CreateInstance(String2Symbol(cls), p.args());
}

}  // namespace host
