// A small library whose functions take arguments in every way a call can pass them, for the tests of the
// stubs that bind a library at its first call.
#include <stdarg.h>
#include <stdio.h>

int lazy_probe_sum(int count, ...) {
    va_list args;
    va_start(args, count);
    int sum = 0;
    for (int i = 0; i < count; ++i) sum += va_arg(args, int);
    va_end(args);
    return sum;
}

// Doubles through a variadic call travel in the vector registers, counted in al.
double lazy_probe_weighted(int count, ...) {
    va_list args;
    va_start(args, count);
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        const int weight = va_arg(args, int);
        sum += weight * va_arg(args, double);
    }
    va_end(args);
    return sum;
}

// More integers and doubles than there are registers for: the rest go on the stack.
double lazy_probe_spread(int a, double b, int c, double d, int e, double f, int g, double h, int i, double j,
                         int k, double l, int m, double n, double o, double p, double q, double r) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i + 10 * j + 11 * k + 12 * l +
           13 * m + 14 * n + 15 * o + 16 * p + 17 * q + 18 * r;
}

int lazy_probe_format(char* out, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(out, size, format, args);
    va_end(args);
    return written;
}
