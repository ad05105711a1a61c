// `AbstractElementList`: the virtual list of positions 1 ... Count, with its cursor flags, and
// its host class. Counts and positions from callers are unsigned 32-bit numbers; a count outside
// that range is refused with EG_ARG and changes nothing.
#include "kordal/collections/element_list.h"

#include <cmath>
#include <cstdint>

#include <host/builder.h>
#include <host/error.h>
#include <host/text.h>

#include "kordal/collections/register.h"

namespace kordal {
namespace {

// A numeric value as an unsigned 32-bit number (fractions truncated); false when it is not
// numeric or lies outside 0 ... 4294967295.
bool AsUnsigned32(const host::Usual& v, uint32_t& out) {
  const host::Usual& u = v.Deref();
  if (!u.IsNumeric()) return false;
  const double d = u.ToDouble();
  if (!std::isfinite(d) || d < 0 || d >= 4294967296.0) return false;
  out = static_cast<uint32_t>(d);
  return true;
}

// The count rule of Init and the Count assignment: numeric sets it, anything else gives 0, a
// number that is no count is raised.
bool CountFrom(const host::Usual& v, uint32_t& out) {
  if (!v.Deref().IsNumeric()) {
    out = 0;
    return true;
  }
  if (AsUnsigned32(v, out)) return true;
  host::RaiseError(host::EG_ARG, "an element count is a number from 0 to 4294967295", 1, &v);
  return false;
}

}  // namespace

void AbstractElementList::SetLimitStatus() {
  endExceeded_ = position_ > count_ || count_ == 0;
  beginningExceeded_ = position_ < 1 || count_ == 0;
}

void AbstractElementList::InitList(host::Args a) {
  uint32_t n = 0;
  if (CountFrom(a.At(0), n)) count_ = n;
  position_ = 1;
  SetLimitStatus();
}

host::Usual AbstractElementList::GoFirst() {
  position_ = 1;
  return Moved();
}

host::Usual AbstractElementList::GoLast() {
  position_ = count_;
  return Moved();
}

host::Usual AbstractElementList::GoNext() {
  position_ += 1;  // unsigned: wraps like the position it is
  return Moved();
}

host::Usual AbstractElementList::GoPrevious() {
  position_ -= 1;
  return Moved();
}

host::Usual AbstractElementList::GoToPosition(const host::Usual& n) {
  // The position is unsigned: a negative 32-bit number wraps as GoPrevious from 0 does (-1 is
  // 4294967295, past the end). Numbers beyond 32 bits and non-numbers go past the end.
  const host::Usual& u = n.Deref();
  const double d = u.IsNumeric() ? std::trunc(u.ToDouble()) : NAN;
  if (std::isfinite(d) && d >= -2147483648.0 && d <= 4294967295.0)
    position_ = static_cast<uint32_t>(static_cast<int64_t>(d));
  else
    position_ = count_ + 1;
  return Moved();
}

host::Usual AbstractElementList::GoToElement(host::Args a) { return GoToPosition(a.At(0)); }

host::Usual AbstractElementList::AddElement(host::Args) {
  if (count_ == UINT32_MAX) {
    host::RaiseError(host::EG_LIMIT, "an element list holds at most 4294967295 elements");
    return host::Usual(position_);
  }
  count_ += 1;
  position_ = count_;
  return Moved();
}

host::Usual AbstractElementList::RemoveCurrentElement() {
  if (count_ == 0) return host::Usual(position_);
  count_ -= 1;
  SetLimitStatus();
  if (endExceeded_) position_ = count_ == 0 ? 1 : count_;
  return Moved();
}

host::Usual AbstractElementList::RemoveAllElements() {
  count_ = 0;
  position_ = 1;
  return Moved();
}

host::Usual AbstractElementList::Count() { return host::Usual(count_); }

host::Usual AbstractElementList::AssignCount(const host::Usual& value) {
  uint32_t n = 0;
  if (CountFrom(value, n)) {
    count_ = n;
    SetLimitStatus();
  }
  return host::Usual(count_);
}

host::Usual AbstractElementList::CurrentPosition() { return host::Usual(position_); }
host::Usual AbstractElementList::AssignCurrentPosition(const host::Usual& value) { return GoToPosition(value); }
host::Usual AbstractElementList::CurrentElement() { return host::Usual(position_); }
host::Usual AbstractElementList::AssignCurrentElement(const host::Usual& value) { return AssignCurrentPosition(value); }
host::Usual AbstractElementList::EndOfListExceeded() { return host::Usual(endExceeded_); }
host::Usual AbstractElementList::BeginningOfListExceeded() { return host::Usual(beginningExceeded_); }
host::Usual AbstractElementList::ElementList() { return host::Usual(); }

void RegisterAbstractElementList() {
  host::ClassDef<AbstractElementList> def("AbstractElementList");
  def.Init([](AbstractElementList& l, host::Args a) { l.InitList(a); });
  BindElementListInterface(def);
  def.Method("SetLimitStatus", [](AbstractElementList& l) { l.SetLimitStatus(); });
}

}  // namespace kordal
