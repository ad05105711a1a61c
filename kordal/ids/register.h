// The registration of this folder's host classes and functions, one function per file, and the
// folder's entry `RegisterIds()`, which calls them in order. Only kordal/entry/ calls it.
#pragma once

namespace kordal {

void RegisterIds();

void RegisterGuidClasses();
void RegisterIidConstants();
void RegisterGuidFunctions();
void RegisterInterfaceTable();
void RegisterRegistryHelpers();
void RegisterDosPath();

}  // namespace kordal
