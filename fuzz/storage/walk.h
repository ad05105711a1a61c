// Opens a compound file image and touches everything in it: every storage and stream, every
// property set with all its properties and names. Shared by the fuzz target and by the test
// that replays what the fuzzer found, so both run the same code.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the HRESULT of opening the image; walking errors are ignored (they are expected on
// bad input), crashes and leaks are what the callers look for. With mutate, the storage is
// also changed (streams created, grown, shrunk, elements renamed and destroyed) and the
// resulting image opened and walked again.
long WalkCompoundImage(const uint8_t* data, size_t size, bool mutate);
