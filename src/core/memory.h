#pragma once
// How the process allocator keeps memory it gets back.

namespace ostrel {

// Command answers, decoded proxies and query pages are buffers of one to a
// few dozen megabytes made and freed over and over. By default the C library
// hands each of them back to the system when freed and takes fresh pages the
// next time, and every fresh page costs a fault; on some virtual machines
// that is most of the time a 2 MB answer takes to build. Keeping buffers
// under 32 MiB in the heap and letting up to 128 MiB of free heap stay mapped
// lets the next answer reuse the same pages. Larger buffers (full-size
// images) are still mapped and unmapped one by one. Threads share at most
// eight heaps, so the free memory kept stays bounded on many-core machines.
// Call once, first thing.
void keep_freed_memory_for_reuse();

}  // namespace ostrel
