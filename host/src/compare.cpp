// Comparison of values under the exactness and collation settings (rules in compare.h).
#include <cstring>

#include "internal.h"

namespace host {
namespace {

// Read on every Compare call. While it is false, text of other kinds than two symbols compares as
// a prefix: only the left operand's first b.size() bytes take part.
std::atomic<bool> g_exact{false};
// CompareText reads this once per call, so a collation set with SetCollation or SetCollationTable
// applies to the comparisons that start after it.
std::atomic<Collation> g_collation{Collation::Ordinal};
// One weight per byte value, indexed by the unsigned byte. It is used only under Collation::Table
// and is filled by SetCollationTable.
uint8_t g_weights[256];
std::mutex g_weightsMu;

// Kinds that compare with each other; the order of the enum is the order of mixed kinds.
enum Kind { kNil, kNumber, kText, kLogic, kArray, kObject, kBlock, kPtr };

// Every numeric tag and Date fall into kNumber, so values of those tags compare with each other by
// value. The return after the switch covers tag values that none of the cases name.
Kind KindOf(Tag t) {
  switch (t) {
    case Tag::Nil:
      return kNil;
    case Tag::Long:
    case Tag::Float:
    case Tag::Byte:
    case Tag::Short:
    case Tag::Word:
    case Tag::DWord:
    case Tag::Real4:
    case Tag::Real8:
    case Tag::Date:
      return kNumber;
    case Tag::String:
    case Tag::Psz:
    case Tag::Symbol:
      return kText;
    case Tag::Logic:
      return kLogic;
    case Tag::Array:
      return kArray;
    case Tag::Object:
      return kObject;
    case Tag::CodeBlock:
      return kBlock;
    case Tag::Ptr:
      return kPtr;
  }
  return kPtr;
}

// A null Psz gives an empty view, so it compares equal to an empty string. Tags that are not text
// also give an empty view.
std::string_view TextOf(const Usual& v) {
  switch (v.GetTag()) {
    case Tag::String:
      return v.GetString();
    case Tag::Psz:
      return v.GetPsz() ? std::string_view(v.GetPsz()) : std::string_view();
    case Tag::Symbol:
      return Symbol2String(v.GetSymbol());
    default:
      return {};
  }
}

// CaseInsensitive folds only ASCII a-z to upper case. For example 'a' (97) weighs 65, the same as
// 'A', while bytes above 127 keep their own value.
int Weight(uint8_t c, Collation col) {
  switch (col) {
    case Collation::Ordinal:
      return c;
    case Collation::CaseInsensitive:
      return (c >= 'a' && c <= 'z') ? c - 32 : c;
    case Collation::Table:
      return g_weights[c];
  }
  return c;
}

// Returns -1, 0 or 1. The common prefix is compared under the collation, then the shorter text is
// smaller. With prefix set, a longer left text is first cut to the right's length, so "ABCD"
// against "AB" gives 0, but "AB" against "ABCD" gives -1.
int CompareText(std::string_view a, std::string_view b, bool prefix) {
  if (prefix && a.size() > b.size()) a = a.substr(0, b.size());
  Collation col = g_collation.load(std::memory_order_relaxed);
  size_t n = a.size() < b.size() ? a.size() : b.size();
  if (col == Collation::Ordinal) {
    // The n check keeps memcmp away from empty views, whose data() may be null.
    int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
  } else {
    for (size_t i = 0; i < n; ++i) {
      int wa = Weight(uint8_t(a[i]), col), wb = Weight(uint8_t(b[i]), col);
      if (wa != wb) return wa < wb ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Dereferences first, so two references to the same array or object give the same address and
// compare equal.
const void* Address(const Usual& v) {
  const Usual& d = v.Deref();
  return d.RawPayload().p;
}

int CompareImpl(const Usual& a, const Usual& b, bool exact) {
  Tag ta = a.GetTag(), tb = b.GetTag();
  Kind ka = KindOf(ta), kb = KindOf(tb);
  // Values of different kinds order by the Kind enum whatever their content. For example nil sorts
  // before any number, and any number sorts before any text.
  if (ka != kb) return ka < kb ? -1 : 1;
  switch (ka) {
    case kNil:
      return 0;
    case kNumber: {
      // Dates and numbers share one scale (day numbers), so a date equals its day number.
      double x = a.ToDouble(), y = b.ToDouble();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case kText: {
      if (ta == Tag::Symbol && tb == Tag::Symbol) {
        if (a.GetSymbol() == b.GetSymbol()) return 0;
        int r = CompareText(TextOf(a), TextOf(b), false);
        // Two distinct symbols whose text compares equal (under CaseInsensitive, "abc" and "ABC")
        // are ordered by their number, so distinct symbols never compare equal.
        return r != 0 ? r : (a.GetSymbol().number < b.GetSymbol().number ? -1 : 1);
      }
      // Two strings, or a string and a symbol, are compared as a prefix unless exact is set.
      return CompareText(TextOf(a), TextOf(b), !exact);
    }
    case kLogic:
      // false counts as 0 and true as 1, so the difference is -1, 0 or 1.
      return int(a.GetLogic()) - int(b.GetLogic());
    default: {
      const void* x = Address(a);
      const void* y = Address(b);
      // Arrays, objects, blocks and pointers compare by identity. std::less gives a total order
      // even on pointers that the built-in < leaves unspecified.
      return x == y ? 0 : (std::less<const void*>()(x, y) ? -1 : 1);
    }
  }
}

}  // namespace

// Returns the previous setting, so a caller can restore it afterwards.
bool SetExact(bool on) noexcept { return g_exact.exchange(on); }
bool Exact() noexcept { return g_exact.load(); }
Collation SetCollation(Collation c) noexcept { return g_collation.exchange(c); }
Collation GetCollation() noexcept { return g_collation.load(); }
// Installing a table also switches the collation to Table.
void SetCollationTable(const uint8_t weights[256]) noexcept {
  std::lock_guard<std::mutex> g(g_weightsMu);
  std::memcpy(g_weights, weights, 256);
  g_collation.store(Collation::Table);
}

int Compare(const Usual& a, const Usual& b) noexcept {
  return CompareImpl(a, b, g_exact.load(std::memory_order_relaxed));
}
// Two symbols, and every operand pair that is not text on both sides, go through CompareImpl with
// exact on. For those pairs the prefix rule never applies.
bool ExactEqual(const Usual& a, const Usual& b) noexcept {
  Tag ta = a.GetTag(), tb = b.GetTag();
  // == on text is byte for byte over the whole length, whatever the collation.
  if (KindOf(ta) == kText && KindOf(tb) == kText && !(ta == Tag::Symbol && tb == Tag::Symbol))
    return TextOf(a) == TextOf(b);
  return CompareImpl(a, b, true) == 0;
}
// These follow Compare and its exact setting. With exact off, "ABC" = "AB" is true but "AB" =
// "ABC" is false.
bool Equal(const Usual& a, const Usual& b) noexcept { return Compare(a, b) == 0; }
bool NotEqual(const Usual& a, const Usual& b) noexcept { return Compare(a, b) != 0; }
bool Less(const Usual& a, const Usual& b) noexcept { return Compare(a, b) < 0; }
bool LessEq(const Usual& a, const Usual& b) noexcept { return Compare(a, b) <= 0; }
bool Greater(const Usual& a, const Usual& b) noexcept { return Compare(a, b) > 0; }
bool GreaterEq(const Usual& a, const Usual& b) noexcept { return Compare(a, b) >= 0; }

}  // namespace host
