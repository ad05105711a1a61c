// DataServer: the runtime's record-oriented table object, kept in a SQLite table.
//
// A data server shows one table as a sequence of records with one cursor, the way xBase work
// areas do. The contract (host/README.md has the full mapping):
//
// - Record numbers are physical: record n is the n-th row of the table in rowid order, 1-based.
//   Appending gives the new record the number RecCount; a record keeps its number until rows
//   before it are removed for good (Pack, Zap, or another connection deleting rows).
// - Delete only marks a record (the column "_deleted"); RecCount still counts it, GoTo still
//   reaches it, Recall unmarks it, Pack removes the marked rows. With SetDeleted(true) the
//   movements (GoTop, GoBottom, Skip, Seek) pass over marked records.
// - Past the last record the cursor stands on the phantom record: EoF is true, RecNo is
//   RecCount + 1 and fields read as nil. Skipping back before the first record leaves the cursor
//   on the first record with BoF true. On an empty table EoF and BoF are both true.
// - GoTop, GoBottom and Skip follow the controlling order: rowid order, or the column chosen
//   with SetOrder (ascending, SQLite's byte order, equal keys by rowid). Seek(key, softSeek)
//   needs an order; strings match by prefix while the runtime's exactness setting is off.
// - Every operation first looks whether another connection changed the database and then works
//   on the current rows; the cursor is a row, so it stays on its record across such changes.
//
// Failures raise an Error (SubSystem "DataServer", OsCode the SQLite result code) and the
// operation then answers false or nil. One server is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/export.h"
#include "host/object.h"
#include "host/usual.h"

namespace host {

class HOST_API DataServer : public Object {
 public:
  DataServer();
  ~DataServer() override;

  // Opens file (nil or "" for a private in-memory database) and table (nil or "" for "DATA").
  // A missing table is created with the columns named in fields (an array of names; nil gives
  // one column "VALUE"). Answers whether the server is open; failures raise EG_OPEN/EG_CREATE.
  bool Open(const Usual& file, const Usual& table, const Usual& fields);
  void Close() noexcept;
  bool IsOpen() const noexcept;

  bool GoTop();
  bool GoBottom();
  // Moves n records in the controlling order (nil means 1); true when it ends on a record
  // without crossing either end.
  bool Skip(const Usual& n);
  // Moves to record number n whatever the order and deletion marks; a number outside
  // 1 ... RecCount goes to the phantom record and answers false. A non-numeric n raises EG_ARG.
  bool GoTo(const Usual& n);
  // Finds the first record (in the controlling order) whose key equals key; softSeek true stops
  // on the next greater key when none equals. Answers whether an equal key was found.
  bool Seek(const Usual& key, const Usual& softSeek);

  bool Append();
  bool Delete();
  bool Recall();
  bool DeleteAll();  // marks every record; the cursor goes to the phantom record
  bool Pack();       // removes the marked records; the cursor goes to the top
  bool Zap();        // removes every record

  // Field by name (any case) or 1-based number. Unknown fields raise EG_ARG.
  Usual FieldGet(const Usual& field);
  Usual FieldPut(const Usual& field, const Usual& value);
  uint32_t FCount();
  std::string FieldName(const Usual& n);

  // A column name makes it the controlling order (an index is created when there is none);
  // nil, "" or 0 return to rowid order. Answers whether the order was set.
  bool SetOrder(const Usual& column);
  bool SetDeleted(const Usual& hide);  // answers the previous setting; nil keeps it

  uint32_t RecCount();
  uint32_t RecNo();
  bool BoF();
  bool EoF();
  bool Deleted();
  bool Found() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
