#include "core/memory.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace ostrel {

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // Setting either value by hand also turns off glibc's own adjustment of
  // the mapping threshold, so the two stay as set here.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  // The free heap kept above is kept per arena, and glibc makes up to eight
  // arenas per processor: an import's decode, resize and encode threads each
  // got their own and the process held well over a gigabyte it no longer
  // used. Eight arenas are as fast for those threads and hold under half.
  mallopt(M_ARENA_MAX, 8);
#endif
}

}  // namespace ostrel
