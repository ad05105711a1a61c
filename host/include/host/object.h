// Objects: every host object is a host::Object (C++ classes derive from it) with a host::Class.
// Counts are atomic; the last Release runs the registered finaliser (Axit) once, then frees.
// Ref<T> is the owning pointer C++ code holds; a Ref outside any host object is a root.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "host/export.h"
#include "host/usual.h"

namespace host {

class Class;
class Array;

namespace detail {
// Header of every collected container (objects and arrays): count, flags and the collector's links.
struct GcHeader {
  std::atomic<int32_t> rc{0};
  std::atomic<uint8_t> flags{0};
  uint8_t kind = 0;
  GcHeader* prev = nullptr;
  GcHeader* next = nullptr;
  int64_t gcrefs = 0;
};
}  // namespace detail

// Visits the references a container holds; the collector passes one to Object::Traverse.
class HOST_API Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void VisitCell(detail::GcHeader* cell) = 0;
  void operator()(const Usual& u);
  void operator()(const Object* o);
  void operator()(const Array& a);
};

class HOST_API Object {
 public:
  Object() noexcept = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  Class* GetClass() const noexcept { return cls_; }

  // Hand-made reference counting; prefer Ref<T>.
  void AddRef() noexcept { gc_.rc.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;
  int32_t RefCount() const noexcept { return gc_.rc.load(std::memory_order_relaxed); }

  // Storage of fields declared at run time (and of C++ classes' fields declared without a member).
  // Index i is the field's slot; slots grow on demand and start nil.
  Usual& Slot(uint32_t i);

  // A C++ class that keeps host values in members not declared as fields (a std::vector<Usual>,
  // a map of Refs) overrides both, calls the base version, and visits / clears those members,
  // so that cycles through them can be collected. Declared fields are handled by the runtime.
  virtual void Traverse(Visitor& v);
  virtual void ClearRefs();

 private:
  friend struct detail_access;
  detail::GcHeader gc_;
  Class* cls_ = nullptr;
  std::vector<Usual> slots_;
};

// Intrusive owning pointer to an Object (or subclass).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  explicit Ref(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) noexcept : p_(o.get()) {
    if (p_) p_->AddRef();
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

// The object held by a value when it is an instance of T (C++ type test), else null. Borrowed.
template <class T>
T* ObjectAs(const Usual& u) noexcept {
  return dynamic_cast<T*>(u.GetObject());
}

namespace detail {
// The class registered for a C++ type (see builder.h), or null.
HOST_API Class* ClassForType(std::type_index t) noexcept;
// Gives a newly built object its class and enters it in the collector's list.
HOST_API void Adopt(Object* o, Class* cls);
// Raises "class not registered" for a C++ type (EG_NOCLASS) and returns the handler's value.
HOST_API Usual RaiseUnregistered(const char* typeName);
}  // namespace detail

// Creates a C++ host object with its constructor arguments. Init is not sent: the C++ constructor
// is the initialiser (CreateInstance, late_binding.h, is the by-name way that sends Init).
// T must have been registered with ClassDef<T>; otherwise an EG_NOCLASS error is raised and a
// null Ref returned.
template <class T, class... A>
Ref<T> New(A&&... args) {
  Class* cls = detail::ClassForType(std::type_index(typeid(T)));
  if (!cls) {
    detail::RaiseUnregistered(typeid(T).name());
    return Ref<T>();
  }
  T* p = new T(std::forward<A>(args)...);
  Ref<T> r(p);
  detail::Adopt(p, cls);
  return r;
}

}  // namespace host
