// Counts every heap allocation in the process: these definitions stand in
// front of the C library's for the executable and every library it loads
// (the plug-in, libopcodes, libbfd), and hand the work to glibc's own.
#include <cerrno>
#include <cstddef>

#include "alloc_count.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace tovix_bench {
namespace {
unsigned long allocations;
}
unsigned long allocation_count() { return allocations; }
}  // namespace tovix_bench

extern "C" {

void* malloc(size_t size) {
  ++tovix_bench::allocations;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  ++tovix_bench::allocations;
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  ++tovix_bench::allocations;
  return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
  ++tovix_bench::allocations;
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

}  // extern "C"
