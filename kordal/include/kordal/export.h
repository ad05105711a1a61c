// KORDAL_API marks what libkordal.so exports: its public classes, functions and data. Whatever
// does not carry the mark is meant to stay private to the library.
#pragma once

#define KORDAL_API __attribute__((visibility("default")))
