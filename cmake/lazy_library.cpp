#include "cmake/lazy_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace brelin {
namespace {

[[noreturn]] void give_up(const char* soname, const char* what) {
    std::fprintf(stderr, "brelin: cannot use %s: %s\n", soname, what);
    std::abort();
}

void load(LazyLibrary& library) {
    // Bound as the loader binds the libraries the program names: each of their own calls at its first use
    // (WebKit's libraries import tens of thousands of functions that a start never calls).
    library.handle = dlopen(library.soname, RTLD_LAZY | RTLD_GLOBAL);
    if (!library.handle) give_up(library.soname, dlerror());
    for (std::size_t i = 0; i < library.count; ++i) {
        // A function this copy of the library lacks keeps its first-call path, which reports it when called.
        if (void* function = dlsym(library.handle, library.names[i]))
            // Other threads may be jumping through the slots meanwhile: each store is one aligned word.
            std::atomic_ref<void*>(library.slots[i]).store(function, std::memory_order_release);
    }
}

}  // namespace

void* lazy_library_bind(LazyLibrary& library, std::size_t index) {
    std::call_once(library.loaded, load, library);
    void* function = dlsym(library.handle, library.names[index]);
    if (!function) {
        const char* why = dlerror();
        give_up(library.soname, why ? why : library.names[index]);
    }
    return function;
}

}  // namespace brelin
