// Arrays: reference-counted, mutable, 1-based vectors of Usual; more dimensions are nested arrays
// (dimension 1 outermost). An Array is a handle: copies share the elements (Clone copies them).
// Positions outside 1..Len raise EG_BOUND through the current error handler; when the handler
// returns, readers give nil and writers change nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

#include "host/export.h"
#include "host/usual.h"

namespace host {

class HOST_API Array {
 public:
  Array() noexcept = default;  // the null handle (IsNull); converts to a nil Usual
  Array(const Array& o) noexcept;
  Array(Array&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  Array& operator=(const Array& o) noexcept;
  Array& operator=(Array&& o) noexcept;
  ~Array();

  static Array New(size_t len = 0);  // len nil elements
  static Array Of(std::initializer_list<Usual> items);
  // Nested arrays of nil: Create({2, 3}) is two arrays of three elements (ArrayCreate).
  static Array Create(std::initializer_list<size_t> dims);

  bool IsNull() const noexcept { return rep_ == nullptr; }
  size_t Len() const noexcept;
  Usual Get(size_t pos) const;                          // 1-based
  Usual Get(std::initializer_list<size_t> path) const;  // nested: Get({2, 3})
  void Put(size_t pos, Usual v);
  void Append(Usual v);
  // Inserts before pos (1..Len+1); the array grows by one.
  void Insert(size_t pos, Usual v);
  // Removes the element at pos; the array shrinks by one.
  void Delete(size_t pos);
  void Resize(size_t len);  // new elements are nil
  Usual Last() const;       // nil when empty
  // Position (1-based) of the first element equal (the runtime's =) to v, 0 when none.
  // count 0 means "to the end".
  size_t Scan(const Usual& v, size_t start = 1, size_t count = 0) const;
  size_t Scan(const std::function<bool(const Usual&)>& pred, size_t start = 1, size_t count = 0) const;
  // Sorts ascending by the runtime's < (exactness and collation settings), or by less.
  void Sort(size_t start = 1, size_t count = 0);
  void Sort(const std::function<bool(const Usual&, const Usual&)>& less, size_t start = 1, size_t count = 0);
  // A deep copy: nested arrays are copied too; objects and strings are shared.
  Array Clone() const;
  // Copies count elements of src from start into dst from dstStart (ACopy): dst does not grow,
  // elements past its end are left out. count 0 means "to the end of src".
  static void Copy(const Array& src, Array& dst, size_t start = 1, size_t count = 0, size_t dstStart = 1);

  // The elements for C++ loops (0-based). Valid until the array is resized.
  Usual* begin() noexcept;
  Usual* end() noexcept;
  const Usual* begin() const noexcept;
  const Usual* end() const noexcept;

  detail::ArrayRep* Rep() const noexcept { return rep_; }
  static Array FromRep(detail::ArrayRep* r) noexcept;  // takes one more reference
  friend bool operator==(const Array& a, const Array& b) noexcept { return a.rep_ == b.rep_; }

 private:
  detail::ArrayRep* rep_ = nullptr;
};

}  // namespace host
