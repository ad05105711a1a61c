// Usual: the runtime's dynamic value. A type tag and a payload in 16 bytes, passed by value.
// Strings, arrays, code blocks and objects are reference counted; copying a Usual moves the count.
// A by-reference Usual (tag bit 0x80) points at the caller's variable; writes through it land there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/export.h"

namespace host {

class Object;
class Array;
class Args;
template <class T>
class Ref;

namespace detail {
struct StringRep;
struct ArrayRep;
struct BlockRep;
}  // namespace detail

// Type tags. The numbers are fixed: other components store and compare them (Error:ArgType).
enum class Tag : uint8_t {
  Nil = 0,
  Long = 1,   // signed 32-bit
  Date = 2,   // day number, 2415019 = 30 December 1899
  Float = 3,  // double
  Array = 5,
  Object = 6,
  String = 7,  // immutable 8-bit bytes, may hold NULs
  Logic = 8,
  CodeBlock = 9,
  Symbol = 10,
  Byte = 11,
  Short = 12,
  Word = 13,
  DWord = 14,
  Real4 = 15,
  Real8 = 16,
  Psz = 17,  // borrowed const char*, not owned
  Ptr = 18,  // raw pointer, not owned
};
inline constexpr uint8_t kByRefBit = 0x80;
inline constexpr uint8_t kLastTag = 18;

// An interned, case-insensitive name (see symbol.h). Number 0 is the null symbol.
struct Symbol {
  uint32_t number = 0;
  constexpr bool IsNull() const { return number == 0; }
  friend constexpr bool operator==(Symbol a, Symbol b) { return a.number == b.number; }
};

class HOST_API Usual {
 public:
  Usual() noexcept { v_.p = nullptr; }
  Usual(const Usual& o) noexcept : tag_(o.tag_), v_(o.v_) { RetainIf(); }
  Usual(Usual&& o) noexcept : tag_(o.tag_), v_(o.v_) {
    o.tag_ = 0;
    o.v_.p = nullptr;
  }
  Usual& operator=(const Usual& o) noexcept;
  Usual& operator=(Usual&& o) noexcept;
  ~Usual() {
    if (Counted()) ReleaseSlow();
  }

  // Implicit constructors for the common C++ types.
  Usual(int32_t l) noexcept : tag_(uint8_t(Tag::Long)) {
    v_.p = nullptr;
    v_.l = l;
  }
  Usual(int64_t n) noexcept;   // LONG when it fits, FLOAT otherwise
  Usual(uint32_t n) noexcept;  // LONG up to 0x7FFFFFFF, FLOAT above (the runtime's rule)
  Usual(uint64_t n) noexcept;  // the same rule
  Usual(long long n) noexcept : Usual(int64_t(n)) {}
  Usual(unsigned long long n) noexcept : Usual(uint64_t(n)) {}
  Usual(double d) noexcept : tag_(uint8_t(Tag::Float)) { v_.d = d; }
  Usual(bool b) noexcept : tag_(uint8_t(Tag::Logic)) {
    v_.p = nullptr;
    v_.l = b ? 1 : 0;
  }
  Usual(Symbol s) noexcept : tag_(uint8_t(Tag::Symbol)) {
    v_.p = nullptr;
    v_.sym = s.number;
  }
  Usual(const char* s);       // STRING (copied); nullptr gives ""
  Usual(std::string_view s);  // STRING (copied, NULs kept)
  Usual(const std::string& s) : Usual(std::string_view(s)) {}
  Usual(const Array& a) noexcept;  // ARRAY (a null Array gives nil)
  Usual(Object* o) noexcept;       // OBJECT (nullptr gives nil)
  template <class T>
  Usual(const Ref<T>& r) noexcept : Usual(static_cast<Object*>(r.get())) {}

  // Explicit constructors for the other tags.
  static Usual Long(int32_t l) { return Usual(l); }
  static Usual Float(double d) { return Usual(d); }
  static Usual Logic(bool b) { return Usual(b); }
  static Usual Date(int32_t day) noexcept;
  static Usual Byte(uint8_t b) noexcept;
  static Usual Short(int16_t s) noexcept;
  static Usual Word(uint16_t w) noexcept;
  static Usual DWord(uint32_t d) noexcept;
  static Usual Real4(float f) noexcept;
  static Usual Real8(double d) noexcept;
  static Usual Psz(const char* p) noexcept;
  static Usual Ptr(void* p) noexcept;
  static Usual Bytes(const void* data, size_t len);  // STRING from raw bytes
  // A by-reference value pointing at var; writes through it (Store, Args::Set) go to var.
  // The caller keeps var alive for as long as the reference is used.
  static Usual Ref(Usual& var) noexcept;

  // The type of the value (of the referenced value for a reference).
  Tag GetTag() const noexcept { return Tag(Deref().tag_ & 0x7F); }
  uint8_t RawTag() const noexcept { return tag_; }  // with the by-reference bit
  bool IsByRef() const noexcept { return (tag_ & kByRefBit) != 0; }
  const Usual& Deref() const noexcept { return IsByRef() ? *v_.ref : *this; }
  Usual& Target() noexcept { return IsByRef() ? *v_.ref : *this; }  // where a write goes
  // Writes v where this value points when it is a reference, else replaces this value.
  void Store(Usual v) noexcept;

  bool IsNil() const noexcept { return GetTag() == Tag::Nil; }
  bool Is(Tag t) const noexcept { return GetTag() == t; }
  bool IsNumeric() const noexcept;  // LONG, FLOAT, BYTE, SHORT, WORD, DWORD, REAL4, REAL8
  bool IsString() const noexcept { return GetTag() == Tag::String; }
  bool IsObject() const noexcept { return GetTag() == Tag::Object; }
  bool IsArray() const noexcept { return GetTag() == Tag::Array; }
  bool IsSymbol() const noexcept { return GetTag() == Tag::Symbol; }
  bool IsLogic() const noexcept { return GetTag() == Tag::Logic; }
  bool IsDate() const noexcept { return GetTag() == Tag::Date; }
  bool IsCodeBlock() const noexcept { return GetTag() == Tag::CodeBlock; }

  // Payload readers. Each reads the referenced value; on another tag it gives the empty value
  // of its type (0, "", false, null) and never raises: check the tag when it matters.
  int32_t GetLong() const noexcept;
  double GetFloat() const noexcept;  // FLOAT, REAL8 or REAL4 payload
  bool GetLogic() const noexcept;
  int32_t GetDate() const noexcept;
  Symbol GetSymbol() const noexcept;
  std::string_view GetString() const noexcept;  // STRING bytes (valid while the value lives)
  Array GetArray() const noexcept;
  Object* GetObject() const noexcept;  // borrowed
  void* GetPtr() const noexcept;
  const char* GetPsz() const noexcept;
  uint8_t GetByte() const noexcept;
  int16_t GetShort() const noexcept;
  uint16_t GetWord() const noexcept;
  uint32_t GetDWord() const noexcept;
  float GetReal4() const noexcept;
  // Any numeric tag (and DATE) as a number; 0 for the rest.
  double ToDouble() const noexcept;
  int64_t ToInt64() const noexcept;  // truncated toward zero

  // Internal access for the runtime.
  union Payload {
    int32_t l;
    uint32_t dw;
    uint32_t sym;
    double d;
    float f;
    void* p;
    const char* psz;
    Usual* ref;
    detail::StringRep* s;
    detail::ArrayRep* a;
    detail::BlockRep* b;
    Object* o;
  };
  const Payload& RawPayload() const noexcept { return v_; }
  static Usual FromRaw(uint8_t tag, Payload p) noexcept;  // takes over one reference

 private:
  bool Counted() const noexcept {
    return tag_ == uint8_t(Tag::String) || tag_ == uint8_t(Tag::Array) || tag_ == uint8_t(Tag::Object) ||
           tag_ == uint8_t(Tag::CodeBlock);
  }
  void RetainIf() noexcept {
    if (Counted()) RetainSlow();
  }
  void RetainSlow() noexcept;
  void ReleaseSlow() noexcept;

  uint8_t tag_ = 0;
  Payload v_;
};
static_assert(sizeof(Usual) == 16);

// The exact comparison (the runtime's ==): see compare.h for the full rule.
HOST_API bool ExactEqual(const Usual& a, const Usual& b) noexcept;
inline bool operator==(const Usual& a, const Usual& b) noexcept { return ExactEqual(a, b); }

}  // namespace host
