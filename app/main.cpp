// The process entry. The desktop shell grows here; for now it only tells what it is.
#include <cstdio>

int main() {
    std::puts("Brelin " BRELIN_VERSION);
    return 0;
}
