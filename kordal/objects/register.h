// The registration of this folder's host classes and functions, one function per file, and the
// folder's entry `RegisterObjects()`, which calls them in order. Only kordal/entry/ calls it.
#pragma once

namespace kordal {

void RegisterObjects();

void RegisterComInterfaceClasses();
void RegisterInterfaceDef();
void RegisterDispatchObject();
void RegisterComObjectClasses();
void RegisterExternalConnection();
void RegisterObjectTable();

}  // namespace kordal
