// A cache hint that the optimiser keeps. GCC's dead-code elimination may
// drop a __builtin_prefetch whose address it computes from a container
// (seen with GCC 12 at -O2 in the walk-counting loop: not one prefetch
// instruction was left), which silently turns a prefetching loop back into
// a plain one. An asm statement marked volatile is never dropped; it only
// names the address and reads nothing, so any address may be given.
#pragma once

namespace quendal {

inline void prefetch_read(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__aarch64__)
  asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace quendal
