#pragma once
// A shared library bound at its first call instead of at start-up (cmake/lazy_library.cmake makes the
// stubs). The table below is made at build time from the library's exported functions.

#include <cstddef>
#include <mutex>

namespace brelin {

struct LazyLibrary {
    const char* soname;
    const char* const* names;  // the exported functions, in the order of `slots`
    void** slots;              // the stubs jump through these
    std::size_t count;
    std::once_flag loaded{};
    void* handle = nullptr;
};

// Loads the library once (dlopen with RTLD_LAZY | RTLD_GLOBAL, like a library the program links), points
// every slot at its function, and gives the function of slot `index`. A library that cannot be loaded, or a
// function it lacks, is no state the program can go on from: one line to stderr, then abort().
void* lazy_library_bind(LazyLibrary& library, std::size_t index);

}  // namespace brelin
