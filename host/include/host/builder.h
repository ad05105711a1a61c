// Declaring C++ classes and functions to the runtime, in one registration per class, the way
// pybind11 does: the builder binds host names to members and converts values both ways.
//
//   class Counter : public host::Object {
//    public:
//     int32_t n = 0;
//     int32_t Add(int32_t k) { return n += k; }
//   };
//   static host::Register reg([] {
//     host::ClassDef<Counter>("Counter")
//         .Field("n", &Counter::n)
//         .Method("Add", &Counter::Add);
//   });
//
// Bindable callables: member function pointers of T (or of a base of T), and functions or
// lambdas whose first parameter is T& (or a base of T). Parameters and results go through
// Convert<P>; a parameter of type Usual& is passed by reference (the callee's write reaches the
// caller's variable when the caller passed a reference); a callable taking (T&, Args) receives
// the raw argument list and accepts any number of arguments. Missing arguments and nil convert
// to the parameter type's empty value; a value of the wrong type raises EG_DATATYPE (ArgNum,
// ArgType, ArgTypeReq set) and the call answers the handler's value without running the member.
// A C++ exception leaving a member is raised as EG_EXCEPTION (EG_MEM for std::bad_alloc).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "host/args.h"
#include "host/array.h"
#include "host/class.h"
#include "host/detail/binding.h"
#include "host/export.h"
#include "host/late_binding.h"
#include "host/object.h"
#include "host/symbol.h"
#include "host/usual.h"

namespace host {

// ---- value conversion ------------------------------------------------------------------------
// Convert<T>::From(u, out) converts a value to T (false when the type does not fit);
// Convert<T>::To(t) makes a value; Convert<T>::kTag is the tag reported as ArgTypeReq.
// Specialise it for types of your own.
template <class T, class Enable>
struct Convert;

template <>
struct Convert<Usual> {
  static constexpr Tag kTag = Tag::Nil;
  static bool From(const Usual& u, Usual& out) {
    out = u.Deref();
    return true;
  }
  static Usual To(const Usual& v) { return v.Deref(); }
};
template <>
struct Convert<bool> {
  static constexpr Tag kTag = Tag::Logic;
  static bool From(const Usual& u, bool& out) {
    if (u.IsNil()) {
      out = false;
      return true;
    }
    if (!u.IsLogic()) return false;
    out = u.GetLogic();
    return true;
  }
  static Usual To(bool b) { return Usual(b); }
};
template <class I>
struct Convert<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static constexpr Tag kTag = Tag::Long;
  static bool From(const Usual& u, I& out) {
    if (u.IsNil()) {
      out = 0;
      return true;
    }
    if (!u.IsNumeric() && !u.IsDate()) return false;
    double d = u.ToDouble();
    if (!std::isfinite(d)) return false;
    d = std::trunc(d);
    if (d < double(std::numeric_limits<I>::min()) || d > double(std::numeric_limits<I>::max())) return false;
    out = I(d);
    return true;
  }
  static Usual To(I v) {
    if constexpr (std::is_signed_v<I> && sizeof(I) <= 4)
      return Usual(int32_t(v));
    else if constexpr (std::is_signed_v<I>)
      return Usual(int64_t(v));
    else
      return Usual(uint64_t(v));
  }
};
template <class F>
struct Convert<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr Tag kTag = Tag::Float;
  static bool From(const Usual& u, F& out) {
    if (u.IsNil()) {
      out = 0;
      return true;
    }
    if (!u.IsNumeric()) return false;
    out = F(u.ToDouble());
    return true;
  }
  static Usual To(F v) { return Usual(double(v)); }
};
template <>
struct Convert<std::string> {
  static constexpr Tag kTag = Tag::String;
  HOST_API static bool From(const Usual& u, std::string& out);  // STRING, PSZ, SYMBOL text, nil ""
  static Usual To(const std::string& s) { return Usual(std::string_view(s)); }
};
// A view of the argument's bytes, valid for the duration of the call (or of the value converted).
template <>
struct Convert<std::string_view> {
  static constexpr Tag kTag = Tag::String;
  HOST_API static bool From(const Usual& u, std::string_view& out);  // STRING, PSZ, SYMBOL text, nil ""
  static Usual To(std::string_view s) { return Usual(s); }
};
template <>
struct Convert<Symbol> {
  static constexpr Tag kTag = Tag::Symbol;
  HOST_API static bool From(const Usual& u, Symbol& out);  // SYMBOL, STRING (interned), nil
  static Usual To(Symbol s) { return Usual(s); }
};
template <>
struct Convert<Array> {
  static constexpr Tag kTag = Tag::Array;
  static bool From(const Usual& u, Array& out) {
    if (u.IsNil()) {
      out = Array();
      return true;
    }
    if (!u.IsArray()) return false;
    out = u.GetArray();
    return true;
  }
  static Usual To(const Array& a) { return Usual(a); }
};
template <>
struct Convert<void*> {
  static constexpr Tag kTag = Tag::Ptr;
  static bool From(const Usual& u, void*& out) {
    if (u.IsNil()) {
      out = nullptr;
      return true;
    }
    if (u.Is(Tag::Ptr)) {
      out = u.GetPtr();
      return true;
    }
    if (u.Is(Tag::Psz)) {
      out = const_cast<char*>(u.GetPsz());
      return true;
    }
    return false;
  }
  static Usual To(void* p) { return Usual::Ptr(p); }
};
template <class U>
struct Convert<Ref<U>, std::enable_if_t<std::is_base_of_v<Object, U>>> {
  static constexpr Tag kTag = Tag::Object;
  static bool From(const Usual& u, Ref<U>& out) {
    if (u.IsNil()) {
      out = Ref<U>();
      return true;
    }
    U* p = dynamic_cast<U*>(u.GetObject());
    if (!p) return false;
    out = Ref<U>(p);
    return true;
  }
  static Usual To(const Ref<U>& r) { return Usual(static_cast<Object*>(r.get())); }
};
template <class U>
struct Convert<U*, std::enable_if_t<std::is_base_of_v<Object, U>>> {
  static constexpr Tag kTag = Tag::Object;
  static bool From(const Usual& u, U*& out) {  // borrowed: the caller's value keeps it alive
    if (u.IsNil()) {
      out = nullptr;
      return true;
    }
    out = dynamic_cast<U*>(u.GetObject());
    return out != nullptr;
  }
  static Usual To(U* p) { return Usual(static_cast<Object*>(p)); }
};

// Registration at load time: static host::Register r([] { ... }); Failures are reported on
// standard error and never leave the library's initialisation.
struct Register {
  template <class F>
  explicit Register(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      detail::ReportRegistrationFailure(std::current_exception());
    }
  }
};

template <class T>
class ClassDef {
  static_assert(std::is_base_of_v<Object, T>, "host classes derive from host::Object");

 public:
  // Declares (or reopens) the class of C++ type T under name, derived from the class named
  // parent ("" for none). The parent may be registered later; it is found by name at first use.
  explicit ClassDef(std::string_view name, std::string_view parent = {}) {
    Factory f;
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
      f = [] { return static_cast<Object*>(new T()); };
    cls_ = detail::DeclareNativeClass(String2Symbol(name), String2Symbol(parent), std::type_index(typeid(T)),
                                      std::move(f));
  }

  template <class F>
  ClassDef& Method(std::string_view name, F fn, Visibility v = Visibility::Exported) {
    auto [nf, n] = detail::BindAny<T>(std::move(fn));
    DeclareMethod(cls_, String2Symbol(name), std::move(nf), v, n);
    return *this;
  }
  // The constructor that CreateInstance sends. An Init that returns nothing answers the object,
  // so that a direct Send(obj, "Init", ...) answers self as well.
  template <class F>
  ClassDef& Init(F fn) {
    if constexpr (detail::kReturnsVoid<F>) {
      auto [nf, n] = detail::BindAny<T>(std::move(fn));
      DeclareMethod(cls_, String2Symbol("Init"), detail::AnswerSelf(std::move(nf)), Visibility::Exported, n);
      return *this;
    } else {
      return Method("Init", std::move(fn));
    }
  }
  template <class F>
  ClassDef& Axit(F fn) {
    return Method("Axit", std::move(fn));
  }
  // An access; its declared argument count is its parameter count (-1 for a raw (T&, Args)).
  template <class F>
  ClassDef& Access(std::string_view name, F fn, Visibility v = Visibility::Exported) {
    auto [nf, n] = detail::BindAny<T>(std::move(fn));
    DeclareAccess(cls_, String2Symbol(name), n, std::move(nf), v);
    return *this;
  }
  // An access taking raw arguments with an explicit declared argument count.
  template <class F>
  ClassDef& Access(std::string_view name, int32_t argCount, F fn, Visibility v = Visibility::Exported) {
    auto [nf, n] = detail::BindAny<T>(std::move(fn));
    (void)n;
    DeclareAccess(cls_, String2Symbol(name), argCount, std::move(nf), v);
    return *this;
  }
  // An assign: the first parameter after the object is the new value, the rest are the extra
  // arguments; its declared argument count is their number.
  template <class F>
  ClassDef& Assign(std::string_view name, F fn, Visibility v = Visibility::Exported) {
    auto [nf, n] = detail::BindAny<T>(std::move(fn));
    DeclareAssign(cls_, String2Symbol(name), n < 0 ? -1 : (n > 0 ? n - 1 : 0), std::move(nf), v);
    return *this;
  }
  // A property (pybind11's def_property): an access and an assign under one name. get is bound as
  // for Access (the object, then any extra arguments), set as for Assign (the object, the new
  // value, then the extra arguments).
  template <class G, class S>
  ClassDef& Property(std::string_view name, G get, S set, Visibility v = Visibility::Exported) {
    Access(name, std::move(get), v);
    return Assign(name, std::move(set), v);
  }
  // A property over a data member: reads convert the member, writes convert the value to M (a
  // value that does not convert raises EG_DATATYPE and leaves the member). Unlike Field,
  // it is an access and an assign, so it is not listed among the object's fields (IvarList).
  template <class M, class C, std::enable_if_t<std::is_member_object_pointer_v<M C::*>, int> = 0>
  ClassDef& Property(std::string_view name, M C::*pm, Visibility v = Visibility::Exported) {
    static_assert(std::is_base_of_v<C, T> || std::is_same_v<C, T>);
    return Property(
        name, [pm](T& o) -> M { return o.*pm; },
        [pm](T& o, M value) -> M {
          o.*pm = std::move(value);
          return o.*pm;
        },
        v);
  }
  // A field backed by a C++ member. Members of type Usual, Array or Ref<U> take part in cycle
  // collection.
  template <class M, class C>
  ClassDef& Field(std::string_view name, M C::*pm, Visibility v = Visibility::Exported) {
    static_assert(std::is_base_of_v<C, T> || std::is_same_v<C, T>);
    Member m;
    m.name = String2Symbol(name);
    m.kind = MemberKind::Field;
    m.visibility = v;
    m.get = [pm](Object& o) -> Usual { return Convert<M>::To(static_cast<C&>(o).*pm); };
    m.put = [pm](Object& o, const Usual& val) {
      M tmp{};
      if (!Convert<M>::From(val, tmp)) throw detail::ConvError{0, val.GetTag(), Convert<M>::kTag};
      static_cast<C&>(o).*pm = std::move(tmp);
    };
    if constexpr (std::is_same_v<M, Usual> || std::is_same_v<M, Array> || IsRef<M>::value) {
      m.traverse = [pm](Object& o, Visitor& vis) { vis(static_cast<C&>(o).*pm); };
      m.clear = [pm](Object& o) { static_cast<C&>(o).*pm = M(); };
    }
    DeclareMember(cls_, std::move(m));
    return *this;
  }
  // A field kept in the object's slots (no C++ member).
  ClassDef& SlotField(std::string_view name, Visibility v = Visibility::Exported) {
    DeclareField(cls_, String2Symbol(name), v);
    return *this;
  }

  Class* Get() const noexcept { return cls_; }

 private:
  template <class X>
  struct IsRef : std::false_type {};
  template <class U>
  struct IsRef<Ref<U>> : std::true_type {};
  Class* cls_;
};

// A global function reachable by name (CallFunction). Parameters and result are converted as for
// methods; a callable taking (Args) receives the raw list.
template <class F>
void Def(std::string_view name, F fn) {
  auto bound = detail::BindFree(std::move(fn));
  RegisterFunction(String2Symbol(name), std::move(bound.first));
}

}  // namespace host
