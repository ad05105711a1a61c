// The registry (ADVAPI32's Reg* functions, ANSI forms): predefined root keys, value types,
// access rights and the calls the system uses to register servers and read settings.
// Backed by one SQLite file (KORDAL_REGISTRY, default $XDG_DATA_HOME/kordal/registry.db);
// every function returns a Win32 error code (ERROR_SUCCESS on success) as Windows does.
#pragma once

#include "windef.h"
#include "winerror.h"

typedef LONG LSTATUS;
typedef HKEY* LPHKEY;
// Only passed through: the registry here keeps no security descriptors.
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Predefined keys are sign-extended 32-bit constants, as on 64-bit Windows. The library also
// accepts the zero-extended spelling ((HKEY)0x80000000) that some callers write.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
// Predefined on Windows but not provided here: calls with them answer ERROR_INVALID_HANDLE.
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000006))

// Value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Access rights (samDesired). A handle opened without KEY_SET_VALUE cannot write values, one
// without KEY_QUERY_VALUE cannot read them: such calls answer ERROR_ACCESS_DENIED.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_WOW64_RES 0x0300
#define KEY_READ 0x20019
#define KEY_EXECUTE 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000
#endif

// Options of RegCreateKeyExA / RegOpenKeyExA. Volatile keys are stored like the others here.
#define REG_OPTION_RESERVED 0x00000000
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_OPTION_CREATE_LINK 0x00000002
#define REG_OPTION_BACKUP_RESTORE 0x00000004
#define REG_OPTION_OPEN_LINK 0x00000008

// Disposition returned by RegCreateKeyExA.
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

// Documented size limits, in characters without the terminator.
#define KP_REG_MAX_KEY_NAME 255
#define KP_REG_MAX_VALUE_NAME 16383

// Creates lpSubKey under hKey (with every missing intermediate key) or opens it with full
// access. A null or empty lpSubKey returns a new handle to hKey itself.
WINBASEAPI LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);

// As RegCreateKeyA with explicit access and options; lpdwDisposition (optional) receives
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Reserved must be 0, lpClass is ignored,
// lpSubKey must not be null.
WINBASEAPI LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                          REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition);

// Opens an existing key with full access; ERROR_FILE_NOT_FOUND when it does not exist.
// A null or empty lpSubKey returns hKey itself (Windows' documented RegOpenKeyA behaviour).
WINBASEAPI LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);

// Opens an existing key with the access samDesired. A null or empty lpSubKey returns a new
// handle to hKey.
WINBASEAPI LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                        PHKEY phkResult);

// Closes a handle from RegCreateKey*/RegOpenKey*. Closing a predefined key succeeds and does
// nothing.
WINBASEAPI LSTATUS WINAPI RegCloseKey(HKEY hKey);

// Writes every change to the file. Changes are committed per call here, so this only checks
// the handle.
WINBASEAPI LSTATUS WINAPI RegFlushKey(HKEY hKey);

// Deletes lpSubKey under hKey together with its values. A key that has sub-keys is refused
// with ERROR_ACCESS_DENIED; a missing key answers ERROR_FILE_NOT_FOUND. lpSubKey null is
// ERROR_INVALID_PARAMETER; "" deletes the key hKey refers to (the predefined roots cannot be
// deleted: ERROR_ACCESS_DENIED).
WINBASEAPI LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);

// Deletes lpSubKey (or, when null or empty, the contents of hKey) and everything below it.
WINBASEAPI LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// Writes a value. lpValueName null or "" is the key's default value. The data of every type
// is stored exactly as given, as on Windows: callers of REG_SZ / REG_EXPAND_SZ / REG_MULTI_SZ
// include the terminating zero(s) in cbData, REG_DWORD passes 4 bytes, REG_QWORD 8.
// lpData null with cbData not 0 answers ERROR_NOACCESS.
WINBASEAPI LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                         const BYTE* lpData, DWORD cbData);

// Writes the default value of lpSubKey (created if missing) as REG_SZ; dwType must be REG_SZ.
// cbData is ignored: the length comes from the text, and the terminator is stored.
WINBASEAPI LSTATUS WINAPI RegSetValueA(HKEY hKey, LPCSTR lpSubKey, DWORD dwType, LPCSTR lpData, DWORD cbData);

// Reads a value. lpType, lpData, lpcbData are optional; lpData without lpcbData is
// ERROR_INVALID_PARAMETER. With lpData null, *lpcbData receives the size and the call
// succeeds; with a buffer too small, ERROR_MORE_DATA and *lpcbData the size needed.
// A string value stored without its terminator gets one appended when the buffer has room.
WINBASEAPI LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData);

// Reads the default value of lpSubKey (hKey itself when null or empty) as text; an unset
// default value reads as "". A default value that is not a string answers
// ERROR_INVALID_DATA. The size protocol is RegQueryValueExA's.
WINBASEAPI LSTATUS WINAPI RegQueryValueA(HKEY hKey, LPCSTR lpSubKey, LPSTR lpData, PLONG lpcbData);

// Deletes one value; ERROR_FILE_NOT_FOUND when it does not exist.
WINBASEAPI LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// Enumerates sub-keys in a stable order (by folded name). *lpcchName is the buffer size in
// characters including the terminator on input, the length without it on output;
// ERROR_MORE_DATA when the name does not fit, ERROR_NO_MORE_ITEMS past the end. Classes are
// always empty; lpftLastWriteTime receives the key's last write time.
WINBASEAPI LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                        LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);

// The older form: cchName is the buffer size in characters including the terminator.
WINBASEAPI LSTATUS WINAPI RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);

// Enumerates values in a stable order (by folded name). Name size as RegEnumKeyExA, data size
// protocol as RegQueryValueExA (lpType, lpData, lpcbData optional).
WINBASEAPI LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Counts and maximum sizes of a key's sub-keys and values; every output is optional. Lengths
// are in characters without the terminator, data sizes in bytes.
WINBASEAPI LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                           LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                           LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                           LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
