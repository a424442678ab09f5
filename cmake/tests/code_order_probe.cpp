// Linked with cmake/code_order.cmake and code_order_probe.txt: starts (a stale name in the list does not
// break the link or the program) and, where the linker takes the list, finds the listed functions laid in the
// list's order ahead of a function it does not name, and the data of a file compiled into the program
// (embedded_probe.cpp, linked first) after the probe's own read-only data.
#include <cstdint>
#include <cstdio>

extern "C" {
[[gnu::noinline]] int code_order_probe_first() {
    return 1;
}
[[gnu::noinline]] int code_order_probe_unlisted() {
    return 2;
}
[[gnu::noinline]] int code_order_probe_second() {
    return 3;
}
extern const unsigned char embedded_probe_data[4096];
extern const char code_order_probe_own_data[];
const char code_order_probe_own_data[] = "the probe's own constant";
}

int main() {
    if (code_order_probe_first() + code_order_probe_unlisted() + code_order_probe_second() != 6) return 1;
    // Both constants are read, as a program reads its data.
    if (embedded_probe_data[0] != 1 || code_order_probe_own_data[0] != 't') return 1;
    std::printf("started\n");
#if BRELIN_CODE_ORDERED
    const auto address = [](int (*function)()) { return reinterpret_cast<std::uintptr_t>(function); };
    const bool in_order = address(code_order_probe_second) < address(code_order_probe_first) &&
                          address(code_order_probe_first) < address(code_order_probe_unlisted);
    std::printf(in_order ? "laid out in the list's order\n" : "not in the list's order\n");
    const bool embedded_after = reinterpret_cast<std::uintptr_t>(embedded_probe_data) >
                                reinterpret_cast<std::uintptr_t>(code_order_probe_own_data);
    std::printf(embedded_after ? "embedded data after the program's own\n"
                               : "embedded data before the program's own\n");
#endif
    return 0;
}
