// Umbrella header: everything libkplatform.so declares except Windows Sockets. The sockets header
// brings POSIX headers and renames select, timeval and fd_set, so only code that uses sockets
// includes winsock.h itself. Code above the platform layer includes the narrow headers it needs
// (objbase.h, oleauto.h, winreg.h, ...) rather than this one.
#pragma once

#include "windef.h"
#include "winerror.h"
#include "guiddef.h"
#include "unknwn.h"
#include "wtypes.h"
#include "oaidl.h"
#if __has_include("winbase.h")
#include "winbase.h"
#endif
#if __has_include("winnls.h")
#include "winnls.h"
#endif
#if __has_include("winreg.h")
#include "winreg.h"
#endif
#if __has_include("oleauto.h")
#include "oleauto.h"
#endif
#if __has_include("combaseapi.h")
#include "combaseapi.h"
#endif
#if __has_include("objbase.h")
#include "objbase.h"
#endif
#if __has_include("typelib.h")
#include "typelib.h"
#endif
#if __has_include("objidl.h")
#include "objidl.h"
#endif
#if __has_include("propidl.h")
#include "propidl.h"
#endif
