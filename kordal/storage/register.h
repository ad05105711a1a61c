// The registration of this folder's host classes, one function per file, and the folder's entry
// `RegisterStorage()`. Only kordal/entry/ calls it, after the server layer's `KordalSetup`.
#pragma once

namespace kordal {

void RegisterStorage();

}  // namespace kordal
