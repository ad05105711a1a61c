// The class builder's machinery (host/builder.h uses it; nothing else should): the argument
// holders that convert a call's arguments, the traits that read a callable's signature, and the
// binders that turn member function pointers, lambdas and free functions into NativeFn entries.
//
// Convert<T> is declared here and specialised in host/builder.h; every use below is dependent,
// so the specialisations only need to be visible where a ClassDef is instantiated.
#pragma once

#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "host/args.h"
#include "host/class.h"
#include "host/export.h"
#include "host/object.h"
#include "host/symbol.h"
#include "host/usual.h"

namespace host {

template <class T, class Enable = void>
struct Convert;

namespace detail {
// Thrown by bound members and field writes on a value that does not convert; the runtime turns
// it into an EG_DATATYPE error at the call.
struct ConvError {
  int32_t argNum;  // 1-based; 0 for a field write
  Tag have;
  Tag want;
};

template <class P>
struct ParamHolder {
  using V = std::remove_cvref_t<P>;
  V value{};
  void Load(const Args& a, size_t i) {
    if (!Convert<V>::From(a.At(i), value)) throw ConvError{int32_t(i + 1), a.At(i).GetTag(), Convert<V>::kTag};
  }
  V& Get() { return value; }
  void Store(Args&, size_t) {}
};
// Usual& parameters write back to the caller's variable.
template <>
struct ParamHolder<Usual&> {
  Usual value;
  void Load(const Args& a, size_t i) { value = a.At(i); }
  Usual& Get() { return value; }
  void Store(Args& a, size_t i) { a.Set(i, value); }
};

template <class... P>
struct ParamList {};

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class R, class L, class S, class... P>
struct FnTraits<R (L::*)(S, P...) const> {
  using Ret = R;
  using Self = S;
  using Params = ParamList<P...>;
};
template <class R, class L, class S, class... P>
struct FnTraits<R (L::*)(S, P...)> {
  using Ret = R;
  using Self = S;
  using Params = ParamList<P...>;
};
template <class R, class L, class S, class... P>
struct FnTraits<R (L::*)(S, P...) const noexcept> {
  using Ret = R;
  using Self = S;
  using Params = ParamList<P...>;
};
template <class R, class L, class S, class... P>
struct FnTraits<R (L::*)(S, P...) noexcept> {
  using Ret = R;
  using Self = S;
  using Params = ParamList<P...>;
};
template <class R, class S, class... P>
struct FnTraits<R (*)(S, P...)> {
  using Ret = R;
  using Self = S;
  using Params = ParamList<P...>;
};
template <class R, class S, class... P>
struct FnTraits<R (*)(S, P...) noexcept> {
  using Ret = R;
  using Self = S;
  using Params = ParamList<P...>;
};

template <class T, class Self>
decltype(auto) SelfAs(Object& o) {
  using C = std::remove_cvref_t<std::remove_pointer_t<Self>>;
  static_assert(std::is_base_of_v<Object, C>, "the first parameter must be the class (or a base) as T& or T*");
  if constexpr (std::is_pointer_v<Self>)
    return static_cast<C*>(&o);
  else
    return static_cast<C&>(o);
}

template <class R, class Call, class... P, size_t... I>
Usual CallConverted(Call&& call, Args a, ParamList<P...>, std::index_sequence<I...>) {
  std::tuple<ParamHolder<P>...> hold;
  (std::get<I>(hold).Load(a, I), ...);
  if constexpr (std::is_void_v<R>) {
    call(std::get<I>(hold).Get()...);
    (std::get<I>(hold).Store(a, I), ...);
    return Usual();
  } else {
    Usual r = Convert<std::remove_cvref_t<R>>::To(call(std::get<I>(hold).Get()...));
    (std::get<I>(hold).Store(a, I), ...);
    return r;
  }
}

template <class... P>
constexpr bool IsRaw(ParamList<P...>) {
  return sizeof...(P) == 1 && (std::is_same_v<std::remove_cvref_t<P>, Args> && ...);
}
template <class... P>
constexpr int32_t CountOf(ParamList<P...>) {
  return int32_t(sizeof...(P));
}

// Binds a callable whose first parameter is the object.
template <class T, class F>
std::pair<NativeFn, int32_t> BindCallable(F f) {
  using Tr = FnTraits<std::decay_t<F>>;
  using Self = typename Tr::Self;
  using Params = typename Tr::Params;
  using R = typename Tr::Ret;
  if constexpr (IsRaw(Params{})) {
    NativeFn fn = [f](Object& o, Args a) -> Usual {
      if constexpr (std::is_void_v<R>) {
        f(SelfAs<T, Self>(o), a);
        return Usual();
      } else
        return Convert<std::remove_cvref_t<R>>::To(f(SelfAs<T, Self>(o), a));
    };
    return {std::move(fn), -1};
  } else {
    constexpr int32_t n = CountOf(Params{});
    NativeFn fn = [f](Object& o, Args a) -> Usual {
      decltype(auto) self = SelfAs<T, Self>(o);
      auto call = [&](auto&... v) -> decltype(auto) { return f(self, v...); };
      return CallConverted<R>(call, a, Params{}, std::make_index_sequence<n>{});
    };
    return {std::move(fn), n};
  }
}

// Member function pointers become callables taking the object first.
template <class T, class R, class C, class... P>
auto BindAny(R (C::*pm)(P...)) {
  return BindCallable<T>([pm](C& c, P... p) -> R { return (c.*pm)(std::forward<P>(p)...); });
}
template <class T, class R, class C, class... P>
auto BindAny(R (C::*pm)(P...) const) {
  return BindCallable<T>([pm](C& c, P... p) -> R { return (c.*pm)(std::forward<P>(p)...); });
}
template <class T, class R, class C, class... P>
auto BindAny(R (C::*pm)(P...) noexcept) {
  return BindCallable<T>([pm](C& c, P... p) -> R { return (c.*pm)(std::forward<P>(p)...); });
}
template <class T, class R, class C, class... P>
auto BindAny(R (C::*pm)(P...) const noexcept) {
  return BindCallable<T>([pm](C& c, P... p) -> R { return (c.*pm)(std::forward<P>(p)...); });
}
template <class T, class F>
auto BindAny(F f) {
  return BindCallable<T>(std::move(f));
}

template <class F>
struct FreeTraits : FreeTraits<decltype(&F::operator())> {};
template <class R, class L, class... P>
struct FreeTraits<R (L::*)(P...) const> {
  using Ret = R;
  using Params = ParamList<P...>;
};
template <class R, class L, class... P>
struct FreeTraits<R (L::*)(P...)> {
  using Ret = R;
  using Params = ParamList<P...>;
};
template <class R, class L, class... P>
struct FreeTraits<R (L::*)(P...) const noexcept> {
  using Ret = R;
  using Params = ParamList<P...>;
};
template <class R, class L, class... P>
struct FreeTraits<R (L::*)(P...) noexcept> {
  using Ret = R;
  using Params = ParamList<P...>;
};
template <class R, class... P>
struct FreeTraits<R (*)(P...)> {
  using Ret = R;
  using Params = ParamList<P...>;
};
template <class R, class... P>
struct FreeTraits<R (*)(P...) noexcept> {
  using Ret = R;
  using Params = ParamList<P...>;
};

// Binds a free function (no object).
template <class F>
std::pair<NativeFn, int32_t> BindFree(F f) {
  using Tr = FreeTraits<std::decay_t<F>>;
  using Params = typename Tr::Params;
  using R = typename Tr::Ret;
  if constexpr (IsRaw(Params{})) {
    NativeFn fn = [f](Object&, Args a) -> Usual {
      if constexpr (std::is_void_v<R>) {
        f(a);
        return Usual();
      } else
        return Convert<std::remove_cvref_t<R>>::To(f(a));
    };
    return {std::move(fn), -1};
  } else {
    constexpr int32_t n = CountOf(Params{});
    NativeFn fn = [f](Object&, Args a) -> Usual {
      auto call = [&](auto&... v) -> decltype(auto) { return f(v...); };
      return CallConverted<R>(call, a, Params{}, std::make_index_sequence<n>{});
    };
    return {std::move(fn), n};
  }
}

// The result type of a bindable callable (member function pointers of any arity included).
template <class F>
struct ReturnOf {
  using Type = typename FnTraits<F>::Ret;
};
template <class R, class C, class... P>
struct ReturnOf<R (C::*)(P...)> {
  using Type = R;
};
template <class R, class C, class... P>
struct ReturnOf<R (C::*)(P...) const> {
  using Type = R;
};
template <class R, class C, class... P>
struct ReturnOf<R (C::*)(P...) noexcept> {
  using Type = R;
};
template <class R, class C, class... P>
struct ReturnOf<R (C::*)(P...) const noexcept> {
  using Type = R;
};
template <class F>
constexpr bool kReturnsVoid = std::is_void_v<typename ReturnOf<std::decay_t<F>>::Type>;

// An entry that runs a bound constructor returning nothing and answers the object itself.
inline NativeFn AnswerSelf(NativeFn fn) {
  return [fn = std::move(fn)](Object& o, Args a) -> Usual {
    fn(o, a);
    return Usual(&o);
  };
}
HOST_API Class* DeclareNativeClass(Symbol name, Symbol parent, std::type_index type, Factory factory);
HOST_API void ReportRegistrationFailure(std::exception_ptr e) noexcept;
}  // namespace detail

}  // namespace host
