// The number of heap allocations (malloc, calloc, realloc and the aligned
// ones) made so far by anything in the process.
#ifndef TOVIX_BENCH_ALLOC_COUNT_H
#define TOVIX_BENCH_ALLOC_COUNT_H

namespace tovix_bench {
// Defined apart from the allocator: the compiler takes malloc to leave every
// global alone, so a counter read in place could be a stale copy.
unsigned long allocation_count();
}

#endif  // TOVIX_BENCH_ALLOC_COUNT_H
