// Arrays: 1-based, reference-counted vectors of Usual; the collector tracks them as containers.
#include <algorithm>

#include "internal.h"

namespace host {
namespace detail {

// Creates the backing store with len default-constructed items and registers it with the collector
// through Track; the reference count is left for the caller to set, as Array::New does.
ArrayRep* NewArrayRep(size_t len) {
  auto* r = new ArrayRep();
  r->kind = kKindArray;
  r->items.resize(len);
  Track(r);
  return r;
}

}  // namespace detail

namespace {

// Builds the bound error for a failed 1-based access. The bad position is passed as the single
// argument, so the message for position 0 on a 3-item array reads "array position 0 outside 1..3".
Usual RaiseBound(size_t pos, size_t len, const char* op) {
  Usual p = int64_t(pos);
  return detail::RaiseFor(EG_BOUND,
                          std::string("array position ") + std::to_string(pos) + " outside 1.." + std::to_string(len),
                          String2Symbol(op), nullptr, 1, &p, Tag::Long);
}

// A null handle behaves as an empty array for readers; writers on it raise.
Usual RaiseNull(const char* op) {
  return detail::RaiseFor(EG_NULLVAR, "array is nil", String2Symbol(op), nullptr, 0, nullptr, Tag::Array);
}

// Turns a 1-based start and count into the last position covered, or 0 when start is out of range.
// A count of 0, or one that runs past the end, means up to the end. With len 5: start 2 and count
// 0 give 5, start 2 and count 3 give 4, and start 6 gives 0.
size_t EndOf(size_t len, size_t start, size_t count) {
  if (start < 1 || start > len) return 0;
  size_t avail = len - start + 1;
  return start + (count == 0 || count > avail ? avail : count) - 1;
}

}  // namespace

// Sharing copy: both handles point at the same rep, and only the count grows.
Array::Array(const Array& o) noexcept : rep_(o.rep_) {
  if (rep_) rep_->rc.fetch_add(1, std::memory_order_relaxed);
}
// Copy-and-swap keeps self-assignment correct; the old rep is released when tmp goes out of scope.
Array& Array::operator=(const Array& o) noexcept {
  Array tmp(o);
  std::swap(rep_, tmp.rep_);
  return *this;
}
Array& Array::operator=(Array&& o) noexcept {
  Array tmp(std::move(o));
  std::swap(rep_, tmp.rep_);
  return *this;
}
// The last handle to drop its reference hands the rep to CellZero; the acq_rel order makes earlier
// writes by other holders visible before that.
Array::~Array() {
  if (rep_ && rep_->rc.fetch_sub(1, std::memory_order_acq_rel) == 1) detail::CellZero(rep_);
}

// Adds a reference of its own, so the caller's existing hold on r is neither taken over nor
// dropped.
Array Array::FromRep(detail::ArrayRep* r) noexcept {
  Array a;
  a.rep_ = r;
  if (r) r->rc.fetch_add(1, std::memory_order_relaxed);
  return a;
}

// NewArrayRep leaves the count unset; the new handle becomes the single owner.
Array Array::New(size_t len) {
  Array a;
  a.rep_ = detail::NewArrayRep(len);
  a.rep_->rc.store(1, std::memory_order_relaxed);
  return a;
}

Array Array::Of(std::initializer_list<Usual> items) {
  Array a = New(0);
  a.rep_->items.assign(items.begin(), items.end());
  return a;
}

// dims {3, 2} gives a 3-item array whose items are separate 2-item arrays of default values. n
// must be at least 1.
static Array CreateDims(const size_t* dims, size_t n) {
  Array a = Array::New(dims[0]);
  if (n > 1) {
    for (Usual& u : a) u = Usual(CreateDims(dims + 1, n - 1));
  }
  return a;
}

Array Array::Create(std::initializer_list<size_t> dims) {
  // An empty dimension list yields an empty array, not a null handle.
  if (dims.size() == 0) return New(0);
  return CreateDims(dims.begin(), dims.size());
}

size_t Array::Len() const noexcept { return rep_ ? rep_->items.size() : 0; }

// A null handle has length 0, so any position raises. If the raise returns, the caller gets a
// default Usual.
Usual Array::Get(size_t pos) const {
  size_t len = Len();
  if (pos < 1 || pos > len) {
    RaiseBound(pos, len, "AGET");
    return Usual();
  }
  return rep_->items[pos - 1];
}

// Walks one level per position: {2, 1} takes item 2 of this array, then item 1 of that. An empty
// path returns this array itself, and reaching a non-array before the path ends raises.
Usual Array::Get(std::initializer_list<size_t> path) const {
  Usual cur = Usual(*this);
  for (size_t p : path) {
    if (!cur.IsArray()) {
      detail::RaiseFor(EG_BOUND, "too many dimensions", String2Symbol("AGET"), nullptr, 0, &cur, Tag::Array);
      return Usual();
    }
    cur = cur.GetArray().Get(p);
  }
  return cur;
}

void Array::Put(size_t pos, Usual v) {
  size_t len = Len();
  if (pos < 1 || pos > len) {
    RaiseBound(pos, len, "APUT");
    return;
  }
  rep_->items[pos - 1] = std::move(v).Deref();
}

void Array::Append(Usual v) {
  if (!rep_) {
    RaiseNull("AADD");
    return;
  }
  rep_->items.push_back(v.Deref());
}

// The valid range is 1..len+1; on a 3-item array, position 4 appends.
void Array::Insert(size_t pos, Usual v) {
  size_t len = Len();
  if (!rep_) {
    RaiseNull("AINS");
    return;
  }
  if (pos < 1 || pos > len + 1) {
    RaiseBound(pos, len, "AINS");
    return;
  }
  rep_->items.insert(rep_->items.begin() + ptrdiff_t(pos - 1), v.Deref());
}

// On a null handle Len is 0, so deleting raises a bound error rather than the nil-array error.
void Array::Delete(size_t pos) {
  size_t len = Len();
  if (pos < 1 || pos > len) {
    RaiseBound(pos, len, "ADEL");
    return;
  }
  Usual removed = std::move(rep_->items[pos - 1]);  // released after the array is consistent
  rep_->items.erase(rep_->items.begin() + ptrdiff_t(pos - 1));
}

void Array::Resize(size_t len) {
  if (!rep_) {
    RaiseNull("ASIZE");
    return;
  }
  // Removed items are moved into tail, so they are released only when the function returns, after
  // the vector has already shrunk. Growing fills the new places with default-constructed values.
  if (len < rep_->items.size()) {
    std::vector<Usual> tail(std::make_move_iterator(rep_->items.begin() + ptrdiff_t(len)),
                            std::make_move_iterator(rep_->items.end()));
    rep_->items.resize(len);
  } else {
    rep_->items.resize(len);
  }
}

Usual Array::Last() const { return Len() ? rep_->items.back() : Usual(); }

// Returns the 1-based position of the first match in the range, or 0. Len is checked on every step
// because the range was worked out before the loop.
size_t Array::Scan(const Usual& v, size_t start, size_t count) const {
  size_t end = EndOf(Len(), start, count);
  for (size_t i = start; i <= end && i <= Len(); ++i) {
    if (Equal(rep_->items[i - 1], v)) return i;
  }
  return 0;
}

size_t Array::Scan(const std::function<bool(const Usual&)>& pred, size_t start, size_t count) const {
  size_t end = EndOf(Len(), start, count);
  for (size_t i = start; i <= end && i <= Len(); ++i) {
    Usual item = rep_->items[i - 1];  // the predicate may change the array
    if (pred(item)) return i;
  }
  return 0;
}

void Array::Sort(size_t start, size_t count) {
  Sort([](const Usual& a, const Usual& b) { return Less(a, b); }, start, count);
}

// A stable sort, so items that compare equal keep their order.
void Array::Sort(const std::function<bool(const Usual&, const Usual&)>& less, size_t start, size_t count) {
  size_t end = EndOf(Len(), start, count);
  if (end == 0) return;
  // Sort a copy: a comparison that calls back into the runtime may touch the array.
  std::vector<Usual> part(rep_->items.begin() + ptrdiff_t(start - 1), rep_->items.begin() + ptrdiff_t(end));
  std::stable_sort(part.begin(), part.end(), less);
  // If the comparisons shrank the array so that the range no longer fits, the sorted copy is
  // dropped and the array is left as it is.
  if (rep_->items.size() < end) return;
  std::move(part.begin(), part.end(), rep_->items.begin() + ptrdiff_t(start - 1));
}

// Nested arrays are copied down to depth 64. Below that, and for every non-array item, the same
// value is shared with the source.
static Array CloneDeep(const Array& a, int depth) {
  Array c = Array::New(0);
  if (a.IsNull()) return Array();
  c.Rep()->items.reserve(a.Len());
  for (const Usual& u : a) {
    if (u.IsArray() && depth < 64)
      c.Rep()->items.push_back(Usual(CloneDeep(u.GetArray(), depth + 1)));
    else
      c.Rep()->items.push_back(u);
  }
  return c;
}

Array Array::Clone() const { return CloneDeep(*this, 0); }

// The range is copied out first, so src and dst may be the same array with overlapping ranges. dst
// never grows: with src of length 5, start 2, count 0 and a 3-item dst at dstStart 2, only src
// items 2 and 3 are copied.
void Array::Copy(const Array& src, Array& dst, size_t start, size_t count, size_t dstStart) {
  size_t end = EndOf(src.Len(), start, count);
  if (end == 0 || dst.IsNull() || dstStart < 1) return;
  std::vector<Usual> part(src.Rep()->items.begin() + ptrdiff_t(start - 1), src.Rep()->items.begin() + ptrdiff_t(end));
  size_t d = dstStart - 1;
  for (Usual& u : part) {
    if (d >= dst.Len()) break;
    dst.Rep()->items[d++] = std::move(u);
  }
}

// A null handle gives a nullptr pair, so range-for loops over it run zero times.
Usual* Array::begin() noexcept { return rep_ ? rep_->items.data() : nullptr; }
Usual* Array::end() noexcept { return rep_ ? rep_->items.data() + rep_->items.size() : nullptr; }
const Usual* Array::begin() const noexcept { return rep_ ? rep_->items.data() : nullptr; }
const Usual* Array::end() const noexcept { return rep_ ? rep_->items.data() + rep_->items.size() : nullptr; }

}  // namespace host
