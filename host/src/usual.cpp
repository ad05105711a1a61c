// Usual: construction, counting and the payload readers of the runtime's dynamic value.
#include <cmath>
#include <cstring>
#include <limits>

#include "internal.h"

namespace host {

using detail::ArrayRep;
using detail::BlockRep;
using detail::StringRep;

Usual& Usual::operator=(const Usual& o) noexcept {
  if (this != &o) {
    Usual tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Usual& Usual::operator=(Usual&& o) noexcept {
  if (this != &o) {
    uint8_t oldTag = tag_;
    Payload oldV = v_;
    tag_ = o.tag_;
    v_ = o.v_;
    o.tag_ = 0;
    o.v_.p = nullptr;
    // Released after the move so that a destructor reaching this value again sees the new one.
    Usual old = FromRaw(oldTag, oldV);
  }
  return *this;
}

Usual::Usual(int64_t n) noexcept {
  v_.p = nullptr;
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
    tag_ = uint8_t(Tag::Long);
    v_.l = int32_t(n);
  } else {
    tag_ = uint8_t(Tag::Float);
    v_.d = double(n);
  }
}

Usual::Usual(uint32_t n) noexcept : Usual(uint64_t(n)) {}

Usual::Usual(uint64_t n) noexcept {
  v_.p = nullptr;
  if (n <= 0x7FFFFFFFu) {
    tag_ = uint8_t(Tag::Long);
    v_.l = int32_t(n);
  } else {
    tag_ = uint8_t(Tag::Float);
    v_.d = double(n);
  }
}

Usual::Usual(const char* s) : Usual(std::string_view(s ? s : "")) {}

Usual::Usual(std::string_view s) : tag_(uint8_t(Tag::String)) {
  v_.s = detail::NewString(s.data(), s.size());
  v_.s->rc.fetch_add(1, std::memory_order_relaxed);
}

Usual::Usual(const Array& a) noexcept {
  v_.p = nullptr;
  if (a.Rep()) {
    tag_ = uint8_t(Tag::Array);
    v_.a = a.Rep();
    v_.a->rc.fetch_add(1, std::memory_order_relaxed);
  }
}

Usual::Usual(Object* o) noexcept {
  v_.p = nullptr;
  if (o) {
    tag_ = uint8_t(Tag::Object);
    v_.o = o;
    o->AddRef();
  }
}

static Usual Make(Tag t, Usual::Payload p) noexcept { return Usual::FromRaw(uint8_t(t), p); }

Usual Usual::Date(int32_t day) noexcept {
  Payload p{};
  p.l = day;
  return Make(Tag::Date, p);
}
Usual Usual::Byte(uint8_t b) noexcept {
  Payload p{};
  p.dw = b;
  return Make(Tag::Byte, p);
}
Usual Usual::Short(int16_t s) noexcept {
  Payload p{};
  p.l = s;
  return Make(Tag::Short, p);
}
Usual Usual::Word(uint16_t w) noexcept {
  Payload p{};
  p.dw = w;
  return Make(Tag::Word, p);
}
Usual Usual::DWord(uint32_t d) noexcept {
  Payload p{};
  p.dw = d;
  return Make(Tag::DWord, p);
}
Usual Usual::Real4(float f) noexcept {
  Payload p{};
  p.f = f;
  return Make(Tag::Real4, p);
}
Usual Usual::Real8(double d) noexcept {
  Payload p{};
  p.d = d;
  return Make(Tag::Real8, p);
}
Usual Usual::Psz(const char* s) noexcept {
  Payload p{};
  p.psz = s;
  return Make(Tag::Psz, p);
}
Usual Usual::Ptr(void* ptr) noexcept {
  Payload p{};
  p.p = ptr;
  return Make(Tag::Ptr, p);
}
Usual Usual::Bytes(const void* data, size_t len) {
  return Usual(std::string_view(static_cast<const char*>(data), len));
}
Usual Usual::Ref(Usual& var) noexcept {
  Usual& target = var.Target();  // a reference to a reference points at the final variable
  Payload p{};
  p.ref = &target;
  return FromRaw(uint8_t(target.tag_ & 0x7F) | kByRefBit, p);
}

Usual Usual::FromRaw(uint8_t tag, Payload p) noexcept {
  Usual u;
  u.tag_ = tag;
  u.v_ = p;
  return u;
}

void Usual::Store(Usual v) noexcept {
  Usual& t = Target();
  t = std::move(v).Deref();
  if (IsByRef()) tag_ = uint8_t(t.tag_ & 0x7F) | kByRefBit;
}

void Usual::RetainSlow() noexcept {
  switch (Tag(tag_)) {
    case Tag::String:
      v_.s->rc.fetch_add(1, std::memory_order_relaxed);
      break;
    case Tag::Array:
      v_.a->rc.fetch_add(1, std::memory_order_relaxed);
      break;
    case Tag::Object:
      v_.o->AddRef();
      break;
    case Tag::CodeBlock:
      v_.b->rc.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

void Usual::ReleaseSlow() noexcept {
  switch (Tag(tag_)) {
    case Tag::String:
      if (v_.s->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::FreeString(v_.s);
      break;
    case Tag::Array:
      if (v_.a->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::CellZero(v_.a);
      break;
    case Tag::Object:
      v_.o->Release();
      break;
    case Tag::CodeBlock:
      if (v_.b->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) delete v_.b;
      break;
    default:
      break;
  }
}

bool Usual::IsNumeric() const noexcept {
  switch (GetTag()) {
    case Tag::Long:
    case Tag::Float:
    case Tag::Byte:
    case Tag::Short:
    case Tag::Word:
    case Tag::DWord:
    case Tag::Real4:
    case Tag::Real8:
      return true;
    default:
      return false;
  }
}

int32_t Usual::GetLong() const noexcept { return GetTag() == Tag::Long ? Deref().v_.l : 0; }
double Usual::GetFloat() const noexcept {
  const Usual& d = Deref();
  switch (GetTag()) {
    case Tag::Float:
    case Tag::Real8:
      return d.v_.d;
    case Tag::Real4:
      return d.v_.f;
    default:
      return 0;
  }
}
bool Usual::GetLogic() const noexcept { return GetTag() == Tag::Logic && Deref().v_.l != 0; }
int32_t Usual::GetDate() const noexcept { return GetTag() == Tag::Date ? Deref().v_.l : 0; }
Symbol Usual::GetSymbol() const noexcept { return GetTag() == Tag::Symbol ? Symbol{Deref().v_.sym} : Symbol{}; }
std::string_view Usual::GetString() const noexcept {
  if (GetTag() != Tag::String) return {};
  const StringRep* s = Deref().v_.s;
  return std::string_view(s->data, s->len);
}
Array Usual::GetArray() const noexcept { return GetTag() == Tag::Array ? Array::FromRep(Deref().v_.a) : Array(); }
Object* Usual::GetObject() const noexcept { return GetTag() == Tag::Object ? Deref().v_.o : nullptr; }
void* Usual::GetPtr() const noexcept { return GetTag() == Tag::Ptr ? Deref().v_.p : nullptr; }
const char* Usual::GetPsz() const noexcept { return GetTag() == Tag::Psz ? Deref().v_.psz : nullptr; }
uint8_t Usual::GetByte() const noexcept { return GetTag() == Tag::Byte ? uint8_t(Deref().v_.dw) : 0; }
int16_t Usual::GetShort() const noexcept { return GetTag() == Tag::Short ? int16_t(Deref().v_.l) : 0; }
uint16_t Usual::GetWord() const noexcept { return GetTag() == Tag::Word ? uint16_t(Deref().v_.dw) : 0; }
uint32_t Usual::GetDWord() const noexcept { return GetTag() == Tag::DWord ? Deref().v_.dw : 0; }
float Usual::GetReal4() const noexcept { return GetTag() == Tag::Real4 ? Deref().v_.f : 0.0f; }

double Usual::ToDouble() const noexcept {
  const Usual& d = Deref();
  switch (GetTag()) {
    case Tag::Long:
    case Tag::Short:
    case Tag::Date:
      return d.v_.l;
    case Tag::Byte:
    case Tag::Word:
    case Tag::DWord:
      return d.v_.dw;
    case Tag::Float:
    case Tag::Real8:
      return d.v_.d;
    case Tag::Real4:
      return d.v_.f;
    default:
      return 0;
  }
}

int64_t Usual::ToInt64() const noexcept {
  double d = ToDouble();
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

}  // namespace host
