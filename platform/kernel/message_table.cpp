// The system message table: Windows' wording for the Win32 error codes, HRESULTs and Windows
// Sockets errors this system reports, as FormatMessageA with FORMAT_MESSAGE_FROM_SYSTEM gives
// them (every text ends in CR LF; inserts such as %1 are kept for the caller to fill).
#include "message_table.h"

#include <algorithm>
#include <vector>

#include "winsock.h"

namespace kp::kernel {
namespace {

// The text must be a string literal, because "\r\n" is joined to it by literal concatenation. The
// cast turns signed HRESULT values into the DWORD ids that FormatMessage passes, keeping their
// bits, so a failure HRESULT compares equal to the same id given as a DWORD.
#define M(code, text) \
  { static_cast<DWORD>(code), text "\r\n" }

// Entries are grouped by family, not sorted; Sorted orders them on first use, so a new entry can
// be added anywhere. Each id should appear only once. std::sort is not stable, so for a repeated
// id it is unspecified which text SystemMessage returns.
const KP_MESSAGE_TABLE_ENTRY kSystemMessages[] = {
    // Win32 error codes
    M(ERROR_SUCCESS, "The operation completed successfully."),
    M(ERROR_INVALID_FUNCTION, "Incorrect function."),
    M(ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."),
    M(ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."),
    M(ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."),
    M(ERROR_ACCESS_DENIED, "Access is denied."),
    M(ERROR_INVALID_HANDLE, "The handle is invalid."),
    M(ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."),
    M(ERROR_INVALID_DATA, "The data is invalid."),
    M(ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."),
    M(ERROR_NO_MORE_FILES, "There are no more files."),
    M(ERROR_WRITE_FAULT, "The system cannot write to the specified device."),
    M(ERROR_READ_FAULT, "The system cannot read from the specified device."),
    M(ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."),
    M(ERROR_LOCK_VIOLATION,
      "The process cannot access the file because another process has locked a portion of the file."),
    M(ERROR_HANDLE_EOF, "Reached the end of the file."),
    M(ERROR_HANDLE_DISK_FULL, "The disk is full."),
    M(ERROR_NOT_SUPPORTED, "The request is not supported."),
    M(ERROR_FILE_EXISTS, "The file exists."),
    M(ERROR_INVALID_PARAMETER, "The parameter is incorrect."),
    M(ERROR_BROKEN_PIPE, "The pipe has been ended."),
    M(ERROR_DISK_FULL, "There is not enough space on the disk."),
    M(ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."),
    M(ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."),
    M(ERROR_MOD_NOT_FOUND, "The specified module could not be found."),
    M(ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."),
    M(ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."),
    M(ERROR_DIR_NOT_EMPTY, "The directory is not empty."),
    M(ERROR_DISCARDED, "The segment is already discarded and cannot be locked."),
    M(ERROR_NOT_LOCKED, "The segment is already unlocked."),
    M(ERROR_BAD_PATHNAME, "The specified path is invalid."),
    M(ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."),
    M(ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."),
    M(ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."),
    M(ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."),
    M(ERROR_MORE_DATA, "More data is available."),
    M(WAIT_TIMEOUT, "The wait operation timed out."),
    M(ERROR_NO_MORE_ITEMS, "No more data is available."),
    M(ERROR_DIRECTORY, "The directory name is invalid."),
    M(ERROR_MR_MID_NOT_FOUND,
      "The system cannot find message text for message number 0x%1 in the message file for %2."),
    M(ERROR_INVALID_ADDRESS, "Attempt to access invalid address."),
    M(ERROR_NOACCESS, "Invalid access to memory location."),
    M(ERROR_INVALID_FLAGS, "Invalid flags."),
    M(ERROR_BADDB, "The configuration registry database is corrupt."),
    M(ERROR_BADKEY, "The configuration registry key is invalid."),
    M(ERROR_CANTOPEN, "The configuration registry key could not be opened."),
    M(ERROR_CANTREAD, "The configuration registry key could not be read."),
    M(ERROR_CANTWRITE, "The configuration registry key could not be written."),
    M(ERROR_REGISTRY_CORRUPT,
      "The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
      "or the system's memory image of the file is corrupted, or the file could not be recovered because the "
      "alternate copy or log was absent or corrupted."),
    M(ERROR_REGISTRY_IO_FAILED,
      "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or "
      "write out, or flush, one of the files that contain the system's image of the registry."),
    M(ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."),
    M(ERROR_KEY_HAS_CHILDREN, "Cannot create a symbolic link in a registry key that already has subkeys or values."),
    M(ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page."),
    M(ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."),
    M(ERROR_NOT_FOUND, "Element not found."),
    M(ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."),
    M(ERROR_INVALID_THREAD_ID, "Invalid thread identifier."),
    M(ERROR_TIMEOUT, "This operation returned because the timeout period expired."),
    M(RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."),
    M(ERROR_RESOURCE_TYPE_NOT_FOUND, "The specified resource type cannot be found in the image file."),
    M(ERROR_RESOURCE_LANG_NOT_FOUND, "The specified resource language ID cannot be found in the image file."),

    // Windows Sockets
    M(WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."),
    M(WSAEBADF, "The file handle supplied is not valid."),
    M(WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."),
    M(WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."),
    M(WSAEINVAL, "An invalid argument was supplied."),
    M(WSAEMFILE, "Too many open sockets."),
    M(WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."),
    M(WSAEINPROGRESS, "A blocking operation is currently executing."),
    M(WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an operation in progress."),
    M(WSAENOTSOCK, "An operation was attempted on something that is not a socket."),
    M(WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."),
    M(WSAEMSGSIZE,
      "A message sent on a datagram socket was larger than the internal message buffer or some other network "
      "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."),
    M(WSAEPROTOTYPE,
      "A protocol was specified in the socket function call that does not support the semantics of the socket "
      "type requested."),
    M(WSAENOPROTOOPT,
      "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."),
    M(WSAEPROTONOSUPPORT,
      "The requested protocol has not been configured into the system, or no implementation for it exists."),
    M(WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family."),
    M(WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."),
    M(WSAEPFNOSUPPORT,
      "The protocol family has not been configured into the system or no implementation for it exists."),
    M(WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."),
    M(WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."),
    M(WSAEADDRNOTAVAIL, "The requested address is not valid in its context."),
    M(WSAENETDOWN, "A socket operation encountered a dead network."),
    M(WSAENETUNREACH, "A socket operation was attempted to an unreachable network."),
    M(WSAENETRESET,
      "The connection has been broken due to keep-alive activity detecting a failure while the operation was "
      "in progress."),
    M(WSAECONNABORTED, "An established connection was aborted by the software in your host machine."),
    M(WSAECONNRESET, "An existing connection was forcibly closed by the remote host."),
    M(WSAENOBUFS,
      "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
      "because a queue was full."),
    M(WSAEISCONN, "A connect request was made on an already connected socket."),
    M(WSAENOTCONN,
      "A request to send or receive data was disallowed because the socket is not connected and (when sending "
      "on a datagram socket using a sendto call) no address was supplied."),
    M(WSAESHUTDOWN,
      "A request to send or receive data was disallowed because the socket had already been shut down in that "
      "direction with a previous shutdown call."),
    M(WSAETOOMANYREFS, "Too many references to some kernel object."),
    M(WSAETIMEDOUT,
      "A connection attempt failed because the connected party did not properly respond after a period of "
      "time, or established connection failed because connected host has failed to respond."),
    M(WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."),
    M(WSAELOOP, "Cannot translate name."),
    M(WSAENAMETOOLONG, "Name component or name was too long."),
    M(WSAEHOSTDOWN, "A socket operation failed because the destination host was down."),
    M(WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."),
    M(WSAENOTEMPTY, "Cannot remove a directory that is not empty."),
    M(WSAEPROCLIM,
      "A Windows Sockets implementation may have a limit on the number of applications that may use it "
      "simultaneously."),
    M(WSAEUSERS, "Ran out of quota."),
    M(WSAEDQUOT, "Ran out of disk quota."),
    M(WSAESTALE, "File handle reference is no longer available."),
    M(WSAEREMOTE, "Item is not available locally."),
    M(WSASYSNOTREADY,
      "WSAStartup cannot function at this time because the underlying system it uses to provide network "
      "services is currently unavailable."),
    M(WSAVERNOTSUPPORTED, "The Windows Sockets version requested is not supported."),
    M(WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed."),
    M(WSAEDISCON,
      "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown "
      "sequence."),
    M(WSAEINVALIDPROCTABLE, "The procedure call table is invalid."),
    M(WSAEINVALIDPROVIDER, "The requested service provider is invalid."),
    M(WSAEPROVIDERFAILEDINIT, "The requested service provider could not be loaded or initialized."),
    M(WSAHOST_NOT_FOUND, "No such host is known."),
    M(WSATRY_AGAIN,
      "This is usually a temporary error during hostname resolution and means that the local server did not "
      "receive a response from an authoritative server."),
    M(WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."),
    M(WSANO_DATA, "The requested name is valid, but no data of the requested type was found."),

    // HRESULTs (those of FACILITY_WIN32 are found through their Win32 code)
    M(E_OUTOFMEMORY_16, "Ran out of memory"),
    M(E_PENDING, "The data necessary to complete this operation is not yet available."),
    M(E_UNEXPECTED, "Catastrophic failure"),
    M(E_NOTIMPL, "Not implemented"),
    M(E_NOINTERFACE, "No such interface supported"),
    M(E_POINTER, "Invalid pointer"),
    M(E_ABORT, "Operation aborted"),
    M(E_FAIL, "Unspecified error"),
    M(CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"),
    M(CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"),
    M(CLASS_E_NOTLICENSED, "Class is not licensed for use"),
    M(REGDB_E_READREGDB, "Could not read key from registry"),
    M(REGDB_E_WRITEREGDB, "Could not write key to registry"),
    M(REGDB_E_KEYMISSING, "Could not find the key in the registry"),
    M(REGDB_E_INVALIDVALUE, "Invalid value for registry"),
    M(REGDB_E_CLASSNOTREG, "Class not registered"),
    M(REGDB_E_IIDNOTREG, "Interface not registered"),
    M(OLE_E_BLANK, "Uninitialized object"),
    M(OLE_E_CANT_BINDTOSOURCE, "Not able to bind to the source"),
    M(MK_E_CONNECTMANUALLY, "Moniker needs to be connected manually"),
    M(MK_E_EXCEEDEDDEADLINE, "Operation exceeded deadline"),
    M(MK_E_NEEDGENERIC, "Moniker needs to be generic"),
    M(MK_E_UNAVAILABLE, "Operation unavailable"),
    M(MK_E_SYNTAX, "Invalid syntax"),
    M(MK_E_NOOBJECT, "No object for moniker"),
    M(MK_E_INVALIDEXTENSION, "Bad extension for file"),
    M(MK_E_NOTBINDABLE, "Moniker is not bindable"),
    M(MK_E_NOTBOUND, "Moniker is not bound"),
    M(MK_E_CANTOPENFILE, "Moniker cannot open file"),
    M(CO_E_NOTINITIALIZED, "CoInitialize has not been called."),
    M(CO_E_ALREADYINITIALIZED, "CoInitialize has already been called."),
    M(CO_E_CANTDETERMINECLASS, "Class of object cannot be determined"),
    M(CO_E_CLASSSTRING, "Invalid class string"),
    M(CO_E_IIDSTRING, "Invalid interface string"),
    M(CO_E_APPNOTFOUND, "Application not found"),
    M(CO_E_APPSINGLEUSE, "Application cannot be run more than once"),
    M(CO_E_ERRORINAPP, "Some error in application program"),
    M(CO_E_DLLNOTFOUND, "DLL for class not found"),
    M(CO_E_ERRORINDLL, "Error in the DLL"),
    M(CO_E_WRONGOSFORAPP, "Wrong operating system or operating system version for the application"),
    M(CO_E_OBJNOTREG, "Object is not registered"),
    M(CO_E_OBJISREG, "Object is already registered"),
    M(CO_E_OBJNOTCONNECTED, "Object is not connected to server"),
    M(CO_E_APPDIDNTREG, "Application was launched but it didn't register a class factory"),
    M(CO_E_RELEASED, "Object has been released"),
    M(CO_E_SERVER_EXEC_FAILURE, "Server execution failed"),
    M(CO_S_NOTALLINTERFACES, "Not all the requested interfaces were available"),
    M(RPC_E_SERVERFAULT, "The server threw an exception."),
    M(RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."),
    M(RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."),
    M(RPC_E_WRONG_THREAD, "The application called an interface that was marshalled for a different thread."),
    M(DISP_E_UNKNOWNINTERFACE, "Unknown interface."),
    M(DISP_E_MEMBERNOTFOUND, "Member not found."),
    M(DISP_E_PARAMNOTFOUND, "Parameter not found."),
    M(DISP_E_TYPEMISMATCH, "Type mismatch."),
    M(DISP_E_UNKNOWNNAME, "Unknown name."),
    M(DISP_E_NONAMEDARGS, "No named arguments."),
    M(DISP_E_BADVARTYPE, "Bad variable type."),
    M(DISP_E_EXCEPTION, "Exception occurred."),
    M(DISP_E_OVERFLOW, "Out of present range."),
    M(DISP_E_BADINDEX, "Invalid index."),
    M(DISP_E_UNKNOWNLCID, "Unknown language."),
    M(DISP_E_ARRAYISLOCKED, "Memory is locked."),
    M(DISP_E_BADPARAMCOUNT, "Invalid number of parameters."),
    M(DISP_E_PARAMNOTOPTIONAL, "Parameter not optional."),
    M(DISP_E_BADCALLEE, "Invalid callee."),
    M(DISP_E_NOTACOLLECTION, "Does not support a collection."),
    M(DISP_E_DIVBYZERO, "Division by zero."),
    M(DISP_E_BUFFERTOOSMALL, "Buffer too small"),
    M(TYPE_E_BUFFERTOOSMALL, "Buffer too small."),
    M(TYPE_E_FIELDNOTFOUND, "Field name not defined in the record."),
    M(TYPE_E_INVDATAREAD, "Old format or invalid type library."),
    M(TYPE_E_UNSUPFORMAT, "Old format or invalid type library."),
    M(TYPE_E_REGISTRYACCESS, "Error accessing the OLE registry."),
    M(TYPE_E_LIBNOTREGISTERED, "Library not registered."),
    M(TYPE_E_UNDEFINEDTYPE, "Bound to unknown type."),
    M(TYPE_E_QUALIFIEDNAMEDISALLOWED, "Qualified name disallowed."),
    M(TYPE_E_INVALIDSTATE, "Invalid forward reference, or reference to uncompiled type."),
    M(TYPE_E_WRONGTYPEKIND, "Type mismatch."),
    M(TYPE_E_ELEMENTNOTFOUND, "Element not found."),
    M(TYPE_E_AMBIGUOUSNAME, "Ambiguous name."),
    M(TYPE_E_NAMECONFLICT, "Name already exists in the library."),
    M(TYPE_E_UNKNOWNLCID, "Unknown LCID."),
    M(TYPE_E_DLLFUNCTIONNOTFOUND, "Function not defined in specified DLL."),
    M(TYPE_E_BADMODULEKIND, "Wrong module kind for the operation."),
    M(TYPE_E_SIZETOOBIG, "Size may not exceed 64K."),
    M(TYPE_E_DUPLICATEID, "Duplicate ID in inheritance hierarchy."),
    M(TYPE_E_INVALIDID, "Incorrect inheritance depth in standard OLE hmember."),
    M(TYPE_E_TYPEMISMATCH, "Type mismatch."),
    M(TYPE_E_OUTOFBOUNDS, "Invalid number of arguments."),
    M(TYPE_E_IOERROR, "I/O Error."),
    M(TYPE_E_CANTCREATETMPFILE, "Error creating unique tmp file."),
    M(TYPE_E_CANTLOADLIBRARY, "Error loading type library/DLL."),
    M(TYPE_E_INCONSISTENTPROPFUNCS, "Inconsistent property functions."),
    M(TYPE_E_CIRCULARTYPE, "Circular dependency between types/modules."),
    M(STG_E_INVALIDFUNCTION, "Unable to perform requested operation."),
    M(STG_E_FILENOTFOUND, "%1 could not be found."),
    M(STG_E_PATHNOTFOUND, "The path %1 could not be found."),
    M(STG_E_TOOMANYOPENFILES, "There are insufficient resources to open another file."),
    M(STG_E_ACCESSDENIED, "Access Denied."),
    M(STG_E_INVALIDHANDLE, "Attempted an operation on an invalid object."),
    M(STG_E_INSUFFICIENTMEMORY, "There is insufficient memory available to complete operation."),
    M(STG_E_INVALIDPOINTER, "Invalid pointer error."),
    M(STG_E_NOMOREFILES, "There are no more entries to return."),
    M(STG_E_DISKISWRITEPROTECTED, "Disk is write-protected."),
    M(STG_E_SEEKERROR, "An error occurred during a seek operation."),
    M(STG_E_WRITEFAULT, "A disk error occurred during a write operation."),
    M(STG_E_READFAULT, "A disk error occurred during a read operation."),
    M(STG_E_SHAREVIOLATION, "A share violation has occurred."),
    M(STG_E_LOCKVIOLATION, "A lock violation has occurred."),
    M(STG_E_FILEALREADYEXISTS, "%1 already exists."),
    M(STG_E_INVALIDPARAMETER, "Invalid parameter error."),
    M(STG_E_MEDIUMFULL, "There is insufficient disk space to complete operation."),
    M(STG_E_PROPSETMISMATCHED, "Illegal write of non-simple property to simple property set."),
    M(STG_E_ABNORMALAPIEXIT, "An API call exited abnormally."),
    M(STG_E_INVALIDHEADER, "The file %1 is not a valid compound file."),
    M(STG_E_INVALIDNAME, "The name %1 is not valid."),
    M(STG_E_UNKNOWN, "An unexpected error occurred."),
    M(STG_E_UNIMPLEMENTEDFUNCTION, "That function is not implemented."),
    M(STG_E_INVALIDFLAG, "Invalid flag error."),
    M(STG_E_INUSE, "Attempted to use an object that is busy."),
    M(STG_E_NOTCURRENT, "The storage has been changed since the last commit."),
    M(STG_E_REVERTED, "Attempted to use an object that has ceased to exist."),
    M(STG_E_CANTSAVE, "Can't save."),
    M(STG_E_OLDFORMAT, "The compound file %1 was produced with an incompatible version of storage."),
    M(STG_E_OLDDLL, "The compound file %1 was produced with a newer version of storage."),
    M(STG_E_SHAREREQUIRED, "Share.exe or equivalent is required for operation."),
    M(STG_E_NOTFILEBASEDSTORAGE, "Illegal operation called on non-file based storage."),
    M(STG_E_EXTANTMARSHALLINGS, "Illegal operation called on object with extant marshallings."),
    M(STG_E_DOCFILECORRUPT, "The docfile has been corrupted."),
    M(STG_E_BADBASEADDRESS, "OLE32.DLL has been loaded at the wrong address."),
    M(STG_E_DOCFILETOOLARGE, "The compound file is too large for the current implementation"),
    M(STG_E_NOTSIMPLEFORMAT, "The compound file was not created with the STGM_SIMPLE flag"),
    M(STG_E_INCOMPLETE, "The file download was aborted abnormally.  The file is incomplete."),
    M(STG_E_TERMINATED, "The file download has been terminated."),
    M(STG_S_CONVERTED, "The underlying file was converted to compound file format."),
};

#undef M

// A sorted copy of kSystemMessages, made once so that SystemMessage can use a binary search
// instead of a linear scan.
struct Sorted {
  // The entries copy the id and the text pointer; the texts themselves stay in the string
  // literals, which live for the whole program.
  std::vector<KP_MESSAGE_TABLE_ENTRY> entries;
  Sorted() : entries(std::begin(kSystemMessages), std::end(kSystemMessages)) {
    // The sort is by unsigned id. Win32 codes and Windows Sockets codes come first, and failure
    // HRESULTs, which have the high bit set, come last. lower_bound in SystemMessage needs exactly
    // this order.
    std::sort(entries.begin(), entries.end(), [](const KP_MESSAGE_TABLE_ENTRY& a, const KP_MESSAGE_TABLE_ENTRY& b) {
      return a.dwMessageId < b.dwMessageId;
    });
  }
};

}  // namespace

// Searches a caller-supplied table in order and returns the first entry whose id matches, so the
// table needs no particular order. With cEntries equal to 0, or with no match, the result is
// nullptr. pEntries must hold at least cEntries entries.
const char* FindInTable(const KP_MESSAGE_TABLE& table, DWORD id) {
  for (DWORD i = 0; i < table.cEntries; ++i)
    if (table.pEntries[i].dwMessageId == id) return table.pEntries[i].lpText;
  return nullptr;
}

// Returns the system text for id, or nullptr. An exact entry wins first, so an HRESULT that has
// its own text is found directly. Otherwise a failure HRESULT of FACILITY_WIN32 is looked up again
// by its Win32 code. Example: HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) has no entry of its own, so
// HRESULT_CODE gives ERROR_ACCESS_DENIED and the result is "Access is denied." followed by CR LF.
// The second lookup keeps only the low 16 bits, so it never recurses again.
const char* SystemMessage(DWORD id) {
  // Built on the first call; the static initialisation is thread-safe in C++. It is never deleted,
  // so lookups still work while static destructors run.
  static const Sorted* sorted = new Sorted;
  // lower_bound gives the first entry whose id is not less than id. It can point past the end or
  // at a larger id, so the exact id is checked next.
  auto it = std::lower_bound(sorted->entries.begin(), sorted->entries.end(), id,
                             [](const KP_MESSAGE_TABLE_ENTRY& e, DWORD v) { return e.dwMessageId < v; });
  if (it != sorted->entries.end() && it->dwMessageId == id) return it->lpText;
  // An HRESULT made from a Win32 code reads as that code, as on Windows.
  if (HRESULT_FACILITY(id) == FACILITY_WIN32 && (id & 0x80000000u)) return SystemMessage(HRESULT_CODE(id));
  // Ids with no entry, including HRESULTs of other facilities, give nullptr, and the caller
  // decides what to report.
  return nullptr;
}

}  // namespace kp::kernel
