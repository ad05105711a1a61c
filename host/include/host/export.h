// Visibility of libkhost.so's interface: the library is built with hidden symbols,
// so everything other libraries call (and every class they derive from) is marked.
#pragma once

#define HOST_API __attribute__((visibility("default")))
