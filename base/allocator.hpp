#pragma once
// How the process's allocator hands freed memory back to the system. glibc keeps what a thread freed in that
// thread's arena for reuse, and raises its threshold for mapping large blocks apart each time one is freed,
// so after a day of model requests (bodies of several hundred KB, built and dropped on several runtime
// threads) the main process held tens of megabytes of freed memory it never used again. The web engine's
// processes do the same with the pictures they paint.

namespace brelin {

// Once at start, before other threads: blocks of 256 KiB and more get mappings of their own, given back
// the moment they are freed, and the threshold no longer climbs. Child processes started from here on
// (the web engine's among them) get the same thresholds through the environment.
void tune_allocator();

// Hands the free memory the allocator keeps back to the system: after a large transfer, a cleared backlog,
// a finished turn. Takes a few milliseconds on a large heap; any thread.
void give_back_memory();

}  // namespace brelin
