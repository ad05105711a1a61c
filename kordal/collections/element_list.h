// Element lists: one cursor interface over a sequence of elements, reached by position or by key.
//
// `AbstractElementList` is the base and a usable list of its own: a virtual list whose elements
// are their positions 1 ... Count. Its cursor is an unsigned 32-bit position with two flags:
//
//   end exceeded       := position > count or count = 0
//   beginning exceeded := position < 1     or count = 0
//
// and every movement or change recomputes them and answers the new position. The position
// wraps as an unsigned number: GoPrevious from 0 gives 4294967295, which is past the end, not
// before the beginning. `BPlusTreeList` (bplus_tree_list.h) and `DataServerList`
// (data_server_list.h) replace every operation; they share the member names, not these fields.
//
// The host classes bind each name to a virtual function here, so a C++ caller holding any list
// reaches the right implementation, and each class declares the whole interface under its own
// name (BindElementListInterface) as a class that replaces its parent's members does.
#pragma once

#include <cstdint>

#include <host/args.h>
#include <host/builder.h>
#include <host/object.h>
#include <host/usual.h>

namespace kordal {

class AbstractElementList : public host::Object {
 public:
  // `Init`: (count) for the base; each subclass takes its own arguments.
  virtual void InitList(host::Args a);

  virtual host::Usual GoFirst();
  virtual host::Usual GoLast();
  virtual host::Usual GoNext();
  virtual host::Usual GoPrevious();
  virtual host::Usual GoToPosition(const host::Usual& n);
  virtual host::Usual GoToElement(host::Args a);
  virtual host::Usual AddElement(host::Args a);
  virtual host::Usual RemoveCurrentElement();
  virtual host::Usual RemoveAllElements();

  virtual host::Usual Count();
  virtual host::Usual AssignCount(const host::Usual& value);
  virtual host::Usual CurrentPosition();
  virtual host::Usual AssignCurrentPosition(const host::Usual& value);
  virtual host::Usual CurrentElement();
  virtual host::Usual AssignCurrentElement(const host::Usual& value);
  virtual host::Usual EndOfListExceeded();
  virtual host::Usual BeginningOfListExceeded();
  virtual host::Usual ElementList();

  // Recomputes the two flags from the position and the count (the base list's own step).
  void SetLimitStatus();

  uint32_t position() const { return position_; }
  uint32_t count() const { return count_; }

 private:
  host::Usual Moved() {
    SetLimitStatus();
    return host::Usual(position_);
  }

  uint32_t position_ = 1;
  uint32_t count_ = 0;
  bool endExceeded_ = true;
  bool beginningExceeded_ = true;
};

// Declares the cursor interface on the host class of T (every member through the virtual
// functions above). The caller adds `Init` and anything particular to the class.
template <class T>
void BindElementListInterface(host::ClassDef<T>& def) {
  using L = AbstractElementList;
  def.Method("GoFirst", [](L& l) { return l.GoFirst(); })
      .Method("GoLast", [](L& l) { return l.GoLast(); })
      .Method("GoNext", [](L& l) { return l.GoNext(); })
      .Method("GoPrevious", [](L& l) { return l.GoPrevious(); })
      .Method("GoToPosition", [](L& l, host::Args a) { return l.GoToPosition(a.At(0)); })
      .Method("GoToElement", [](L& l, host::Args a) { return l.GoToElement(a); })
      .Method("AddElement", [](L& l, host::Args a) { return l.AddElement(a); })
      .Method("RemoveCurrentElement", [](L& l) { return l.RemoveCurrentElement(); })
      .Method("RemoveAllElements", [](L& l) { return l.RemoveAllElements(); })
      .Access("Count", [](L& l) { return l.Count(); })
      .Assign("Count", [](L& l, host::Usual v) { return l.AssignCount(v); })
      .Access("CurrentPosition", [](L& l) { return l.CurrentPosition(); })
      .Assign("CurrentPosition", [](L& l, host::Usual v) { return l.AssignCurrentPosition(v); })
      .Access("CurrentElement", [](L& l) { return l.CurrentElement(); })
      .Assign("CurrentElement", [](L& l, host::Usual v) { return l.AssignCurrentElement(v); })
      .Access("EndOfListExceeded", [](L& l) { return l.EndOfListExceeded(); })
      .Access("BeginningOfListExceeded", [](L& l) { return l.BeginningOfListExceeded(); })
      .Access("ElementList", [](L& l) { return l.ElementList(); });
}

}  // namespace kordal
