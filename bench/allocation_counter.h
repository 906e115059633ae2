#pragma once
// Counts heap allocations of the whole benchmark program: the global
// operator new is replaced by one that counts its calls.

#include <cstddef>

// Calls of operator new / new[] since the program started.
std::size_t allocationCount();
