// `DataServerList`: the cursor interface as late-bound calls to a data server, and the host class.
#include "kordal/collections/data_server_list.h"

#include <host/builder.h>
#include <host/late_binding.h>
#include <host/symbol.h>

#include "kordal/collections/register.h"

namespace kordal {
namespace {

// The server's member names, interned once.
struct ServerNames {
  host::Symbol goTop = host::Sym("GoTop");
  host::Symbol goBottom = host::Sym("GoBottom");
  host::Symbol skip = host::Sym("Skip");
  host::Symbol goTo = host::Sym("GoTo");
  host::Symbol seek = host::Sym("Seek");
  host::Symbol append = host::Sym("Append");
  // The field is named for the list's operation, while the server member it interns is Delete.
  host::Symbol remove = host::Sym("Delete");
  host::Symbol removeAll = host::Sym("DeleteAll");
  host::Symbol recCount = host::Sym("RecCount");
  host::Symbol recNo = host::Sym("RecNo");
  host::Symbol eof = host::Sym("EoF");
  host::Symbol bof = host::Sym("BoF");
};

// A function-local static: the twelve symbols are interned on the first call of any list operation
// and then shared by every list. The language runs that initialisation once, even when first calls
// race.
const ServerNames& Names() {
  static const ServerNames names;
  return names;
}

}  // namespace

// Keeps only the first argument. The base InitList is not called, so the inherited count and
// position keep their defaults.
void DataServerList::InitList(host::Args a) { server_ = a.At(0); }

host::Usual DataServerList::GoFirst() { return host::Send(server_, Names().goTop); }
host::Usual DataServerList::GoLast() { return host::Send(server_, Names().goBottom); }
host::Usual DataServerList::GoNext() { return host::Send(server_, Names().skip); }
// Skip with -1 moves one record back, while GoNext sends Skip with no argument at all.
host::Usual DataServerList::GoPrevious() { return host::Send(server_, Names().skip, -1); }
host::Usual DataServerList::GoToPosition(const host::Usual& n) { return host::Send(server_, Names().goTo, n); }
host::Usual DataServerList::GoToElement(host::Args a) { return host::Send(server_, Names().seek, a.At(0), a.At(1)); }
host::Usual DataServerList::AddElement(host::Args) { return host::Send(server_, Names().append); }
host::Usual DataServerList::RemoveCurrentElement() { return host::Send(server_, Names().remove); }
host::Usual DataServerList::RemoveAllElements() { return host::Send(server_, Names().removeAll); }

// The record count and the other three cursor readings are read with IVarGet, as the server's
// instance variables, not sent as methods.
host::Usual DataServerList::Count() { return host::IVarGet(server_, Names().recCount); }
// The value is discarded because the count belongs to the server, so the assignment changes
// nothing and answers the current record count.
host::Usual DataServerList::AssignCount(const host::Usual&) { return Count(); }
host::Usual DataServerList::CurrentPosition() { return host::IVarGet(server_, Names().recNo); }
host::Usual DataServerList::AssignCurrentPosition(const host::Usual& value) { return GoToPosition(value); }
// Nil, not the position the base list answers; ElementList gives the server itself.
host::Usual DataServerList::CurrentElement() { return host::Usual(); }
host::Usual DataServerList::EndOfListExceeded() { return host::IVarGet(server_, Names().eof); }
host::Usual DataServerList::BeginningOfListExceeded() { return host::IVarGet(server_, Names().bof); }
host::Usual DataServerList::ElementList() { return server_; }

// The server is the one reference this class adds to what the base reports.
void DataServerList::Traverse(host::Visitor& v) {
  AbstractElementList::Traverse(v);
  v(server_);
}

void DataServerList::ClearRefs() {
  AbstractElementList::ClearRefs();
  server_ = host::Usual();
}

// BindElementListInterface redeclares every member on this class, so each host name reaches the
// overrides above rather than the base's.
void RegisterDataServerList() {
  host::ClassDef<DataServerList> def("DataServerList", "AbstractElementList");
  def.Init([](DataServerList& l, host::Args a) { l.InitList(a); });
  BindElementListInterface(def);
}

}  // namespace kordal
