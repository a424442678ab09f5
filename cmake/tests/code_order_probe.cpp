// Linked with cmake/code_order.cmake and code_order_probe.txt: starts (a stale name in the list does not
// break the link or the program) and, where the linker takes the list, finds the listed functions laid in the
// list's order ahead of a function it does not name.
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
}

int main() {
    if (code_order_probe_first() + code_order_probe_unlisted() + code_order_probe_second() != 6) return 1;
    std::printf("started\n");
#if BRELIN_CODE_ORDERED
    const auto address = [](int (*function)()) { return reinterpret_cast<std::uintptr_t>(function); };
    const bool in_order = address(code_order_probe_second) < address(code_order_probe_first) &&
                          address(code_order_probe_first) < address(code_order_probe_unlisted);
    std::printf(in_order ? "laid out in the list's order\n" : "not in the list's order\n");
#endif
    return 0;
}
