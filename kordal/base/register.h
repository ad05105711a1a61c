// The registration of this folder's host classes and functions, one function per file, and the
// folder's entry `RegisterBase()`, which calls them in order. Only kordal/entry/ calls it.
#pragma once

namespace kordal {

void RegisterBase();

// One per file, in the order RegisterBase() calls them.
void RegisterGlobals();
void RegisterErrorModel();
void RegisterScodeFunctions();
void RegisterTextBuffers();
void RegisterBstrText();

}  // namespace kordal
