// KORDAL_API marks what libkordal.so exports: its public classes, functions and data. Whatever
// does not carry the mark is meant to stay private to the library.
#pragma once

#define KORDAL_API __attribute__((visibility("default")))

// The names COM looks up in an in-process server library (DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer, DllUnregisterServer, gdwThreadingModel), exported unmangled by every such
// library. KORDAL_SERVER_PRIVATE marks a global the library's own code uses in place of an
// exported one, which the dynamic linker may bind to another library's definition.
#define KORDAL_SERVER_EXPORT extern "C" __attribute__((visibility("default")))
#define KORDAL_SERVER_PRIVATE __attribute__((visibility("hidden")))
