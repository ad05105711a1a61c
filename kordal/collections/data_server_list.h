// `DataServerList`: an element list over a record-oriented data server of the host runtime (the
// runtime's "DataServer", or any object with the same members). Each operation is one late-bound
// call to the server and answers what the server answered; errors the server raises reach the
// caller unchanged. The list adds no state: it stands wherever the server stands.
//
//   GoFirst GoTop | GoLast GoBottom | GoNext Skip() | GoPrevious Skip(-1) | GoToPosition GoTo(n)
//   GoToElement Seek(key, second) | AddElement Append() | RemoveCurrentElement Delete()
//   RemoveAllElements DeleteAll() | Count RecCount | CurrentPosition RecNo
//   EndOfListExceeded EoF | BeginningOfListExceeded BoF | CurrentElement nil
#pragma once

#include <host/args.h>
#include <host/object.h>
#include <host/usual.h>

#include "kordal/collections/element_list.h"

namespace kordal {

class DataServerList : public AbstractElementList {
 public:
  void InitList(host::Args a) override;  // (server)

  host::Usual GoFirst() override;
  host::Usual GoLast() override;
  host::Usual GoNext() override;
  host::Usual GoPrevious() override;
  host::Usual GoToPosition(const host::Usual& n) override;
  host::Usual GoToElement(host::Args a) override;  // (key, second argument of Seek)
  host::Usual AddElement(host::Args a) override;   // the arguments are ignored
  host::Usual RemoveCurrentElement() override;
  host::Usual RemoveAllElements() override;

  host::Usual Count() override;
  host::Usual AssignCount(const host::Usual& value) override;
  host::Usual CurrentPosition() override;
  host::Usual AssignCurrentPosition(const host::Usual& value) override;
  host::Usual CurrentElement() override;
  host::Usual EndOfListExceeded() override;
  host::Usual BeginningOfListExceeded() override;
  host::Usual ElementList() override;

  void Traverse(host::Visitor& v) override;
  void ClearRefs() override;

 private:
  host::Usual server_;
};

}  // namespace kordal
