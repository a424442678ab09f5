// A library the test program cannot find at run time.
int lazy_absent_answer(void) {
    return 42;
}
