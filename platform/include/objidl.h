// Structured storage: byte arrays (ILockBytes), streams, storages and their enumerator, the
// STATSTG record, the STGM_/STGC_/STGTY_ flag words and the Stg* entry points that create and
// open compound files on a file or on an ILockBytes (CreateILockBytesOnHGlobal for memory).
#pragma once

#include "wtypes.h"

// An array of element names, ended by a null pointer, that OpenStorage and CopyTo leave out.
typedef OLECHAR** SNB;

// pwcsName is allocated with the task allocator and freed by the caller with CoTaskMemFree;
// STATFLAG_NONAME leaves it null.
typedef struct tagSTATSTG {
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
} STATSTG;

// Access, sharing and creation flags of grfMode.
#define STGM_DIRECT 0x00000000L
// Transaction mode is a separate bit from access and sharing, so 0x10000 combines with any of
// them.
#define STGM_TRANSACTED 0x00010000L
#define STGM_SIMPLE 0x08000000L
// Access mode is the low two bits and STGM_READ is zero, so read access must be tested as (grfMode
// & 3) == STGM_READ rather than with &.
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#define STGM_SHARE_DENY_NONE 0x00000040L
// Sharing modes form a field and not independent bits: DENY_READ, 0x30, equals DENY_WRITE |
// EXCLUSIVE, so compare grfMode & 0x70 with the constant.
#define STGM_SHARE_DENY_READ 0x00000030L
#define STGM_SHARE_DENY_WRITE 0x00000020L
#define STGM_SHARE_EXCLUSIVE 0x00000010L
#define STGM_PRIORITY 0x00040000L
#define STGM_DELETEONRELEASE 0x04000000L
#define STGM_NOSCRATCH 0x00100000L
// STGM_CREATE replaces an existing element; its absence, STGM_FAILIFTHERE, makes creating over an
// existing one fail, and STGM_CONVERT keeps the old contents in a stream. For example READWRITE |
// SHARE_EXCLUSIVE | CREATE is 0x1012.
#define STGM_CREATE 0x00001000L
#define STGM_CONVERT 0x00020000L
#define STGM_FAILIFTHERE 0x00000000L
#define STGM_NOSNAPSHOT 0x00200000L
#define STGM_DIRECT_SWMR 0x00400000L

// Commit flags.
#define STGC_DEFAULT 0
// Commit flags can be combined; STGC_DEFAULT asks for none of the special behaviours.
#define STGC_OVERWRITE 1
#define STGC_ONLYIFCURRENT 2
#define STGC_DANGEROUSLYCOMMITMERELYTODISK 4
#define STGC_CONSOLIDATE 8

// STATSTG.type
#define STGTY_STORAGE 1
#define STGTY_STREAM 2
#define STGTY_LOCKBYTES 3
#define STGTY_PROPERTY 4

// IStream::Seek origins
#define STREAM_SEEK_SET 0
#define STREAM_SEEK_CUR 1
#define STREAM_SEEK_END 2

// Stat flags
#define STATFLAG_DEFAULT 0
#define STATFLAG_NONAME 1
#define STATFLAG_NOOPEN 2

// Lock types
#define LOCK_WRITE 1
#define LOCK_EXCLUSIVE 2
#define LOCK_ONLYONCE 4

// IStorage::MoveElementTo flags
#define STGMOVE_MOVE 0
#define STGMOVE_COPY 1
#define STGMOVE_SHALLOWCOPY 2

#ifdef __cplusplus

// A byte array addressed only by absolute offsets, with no current position; compound files are
// built on top of it.
struct ILockBytes : IUnknown {
  virtual HRESULT ReadAt(ULARGE_INTEGER ulOffset, void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT WriteAt(ULARGE_INTEGER ulOffset, const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER cb) = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
};
typedef ILockBytes* LPLOCKBYTES;

// Read may return fewer bytes than asked for, reporting the actual count through pcbRead, which is
// how the end of a stream shows.
struct ISequentialStream : IUnknown {
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

// Adds a seek pointer that Read and Write advance, plus size, transaction and clone operations.
struct IStream : ISequentialStream {
  virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
  virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  virtual HRESULT Clone(IStream** ppstm) = 0;
};
typedef IStream* LPSTREAM;

struct IEnumSTATSTG : IUnknown {
  virtual HRESULT Next(ULONG celt, STATSTG* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATSTG** ppenum) = 0;
};
typedef IEnumSTATSTG* LPENUMSTATSTG;

struct IStorage : IUnknown {
  virtual HRESULT CreateStream(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                               IStream** ppstm) = 0;
  // reserved1 must be null; a stream can only be opened with STGM_SHARE_EXCLUSIVE in the usual
  // compound-file implementation.
  virtual HRESULT OpenStream(const OLECHAR* pwcsName, void* reserved1, DWORD grfMode, DWORD reserved2,
                             IStream** ppstm) = 0;
  virtual HRESULT CreateStorage(const OLECHAR* pwcsName, DWORD grfMode, DWORD reserved1, DWORD reserved2,
                                IStorage** ppstg) = 0;
  // pstgPriority and snbExclude let a caller reopen a storage while leaving out the named
  // elements.
  virtual HRESULT OpenStorage(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                              DWORD reserved, IStorage** ppstg) = 0;
  virtual HRESULT CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* pstgDest) = 0;
  virtual HRESULT MoveElementTo(const OLECHAR* pwcsName, IStorage* pstgDest, const OLECHAR* pwcsNewName,
                                DWORD grfFlags) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  // The enumerator returns STATSTG records whose names the caller frees.
  virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** ppenum) = 0;
  virtual HRESULT DestroyElement(const OLECHAR* pwcsName) = 0;
  virtual HRESULT RenameElement(const OLECHAR* pwcsOldName, const OLECHAR* pwcsNewName) = 0;
  virtual HRESULT SetElementTimes(const OLECHAR* pwcsName, const FILETIME* pctime, const FILETIME* patime,
                                  const FILETIME* pmtime) = 0;
  // The class identifier stored here is what ReadClassStg reads back and WriteClassStg writes.
  virtual HRESULT SetClass(REFCLSID clsid) = 0;
  virtual HRESULT SetStateBits(DWORD grfStateBits, DWORD grfMask) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
};
typedef IStorage* LPSTORAGE;

#else
// C sees these interfaces only as incomplete struct types.
typedef struct ILockBytes ILockBytes;
typedef struct IStream IStream;
typedef struct IStorage IStorage;
typedef struct IEnumSTATSTG IEnumSTATSTG;
#endif

// Compound files on a file path or on a caller's ILockBytes.
WINOLEAPI StgCreateDocfile(const WCHAR* pwcsName, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);
// Builds the compound file on the caller's ILockBytes instead of a file path.
WINOLEAPI StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD reserved, IStorage** ppstgOpen);
WINOLEAPI StgOpenStorage(const WCHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude, DWORD reserved,
                         IStorage** ppstgOpen);
WINOLEAPI StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage* pstgPriority, DWORD grfMode, SNB snbExclude,
                                     DWORD reserved, IStorage** ppstgOpen);
// S_OK for a compound file and S_FALSE for other files.
WINOLEAPI StgIsStorageFile(const WCHAR* pwcsName);
WINOLEAPI StgIsStorageILockBytes(ILockBytes* plkbyt);
WINOLEAPI StgSetTimes(const WCHAR* lpszName, const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime);
WINOLEAPI ReadClassStg(IStorage* pStg, CLSID* pclsid);
WINOLEAPI WriteClassStg(IStorage* pStg, REFCLSID rclsid);

// Byte arrays kept in a movable global memory block.
WINOLEAPI CreateILockBytesOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, ILockBytes** pplkbyt);
// Gives the block underneath an ILockBytes made by CreateILockBytesOnHGlobal.
WINOLEAPI GetHGlobalFromILockBytes(ILockBytes* plkbyt, HGLOBAL* phglobal);
