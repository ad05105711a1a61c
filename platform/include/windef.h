// Basic Windows data types with the sizes this platform fixes for a 64-bit build.
// Every other platform header starts from this one, and code above the platform
// layer sees only these names, never a POSIX type.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KP_EXTERN_C extern "C"
#define KP_BEGIN_C extern "C" {
#define KP_END_C }
#else
#define KP_EXTERN_C
#define KP_BEGIN_C
#define KP_END_C
#endif

// KP_API marks what libkplatform.so exports (the library is built with hidden symbols): its
// Windows functions and data under their Windows names, with C linkage. The Windows spellings
// below are defined through it.
#define KP_API KP_EXTERN_C __attribute__((visibility("default")))
#define WINAPI
#define STDAPICALLTYPE
#define STDMETHODCALLTYPE
#define CALLBACK
#define WINBASEAPI KP_API
#define WINOLEAPI_(type) KP_API type
#define WINOLEAPI WINOLEAPI_(HRESULT)
#define WINOLEAUTAPI_(type) WINOLEAPI_(type)
#define WINOLEAUTAPI WINOLEAPI_(HRESULT)
#define STDAPI_(type) WINOLEAPI_(type)
#define STDAPI WINOLEAPI_(HRESULT)
#define DECLSPEC_EXPORT __attribute__((visibility("default")))

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef CONST
#define CONST const
#endif
#define VOID void

typedef uint8_t BYTE, BOOLEAN, UCHAR, *PBYTE, *LPBYTE;
typedef int8_t CHAR_SIGNED;
typedef char CHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
typedef uint16_t WORD, USHORT, *PWORD, *LPWORD;
typedef int16_t SHORT;
typedef uint32_t DWORD, ULONG, UINT, *PDWORD, *LPDWORD, *PULONG;
typedef int32_t LONG, INT, BOOL, *PLONG, *LPLONG, *LPBOOL, *PBOOL, *LPINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG, DWORDLONG;
typedef float FLOAT;
typedef double DOUBLE;
typedef intptr_t INT_PTR, LONG_PTR, LPARAM, LRESULT;
typedef uintptr_t UINT_PTR, ULONG_PTR, DWORD_PTR, WPARAM, SIZE_T;
typedef intptr_t SSIZE_T;
typedef void *PVOID, *LPVOID;
typedef const void* LPCVOID;

typedef char16_t WCHAR, *PWSTR, *LPWSTR;
typedef const char16_t *PCWSTR, *LPCWSTR;

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef uint32_t LCID;
typedef uint16_t LANGID;

typedef void *HANDLE, **PHANDLE, **LPHANDLE;
typedef HANDLE HINSTANCE, HMODULE, HGLOBAL, HLOCAL, HWND;
typedef struct HKEY__ *HKEY, **PHKEY;
typedef DWORD REGSAM;
typedef DWORD ACCESS_MASK;
typedef void* FARPROC;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w)&0xff))
#define HIBYTE(w) ((BYTE)(((DWORD_PTR)(w) >> 8) & 0xff))

#ifdef __cplusplus
static_assert(sizeof(WCHAR) == 2 && sizeof(DWORD) == 4 && sizeof(LONG) == 4, "Windows type sizes");
static_assert(sizeof(HANDLE) == sizeof(void*), "handles are pointer-sized");
#endif
