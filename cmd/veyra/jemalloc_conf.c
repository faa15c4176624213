/* jemalloc's settings, read at its start.
 *
 * background_thread: a thread of its own gives freed pages back to the system once they have
 * been unused for the decay time (10 s), also in arenas that no thread allocates from any more:
 * without it pages are given back only as an arena is used, so the memory of a burst stays with
 * a server that is quiet after it.
 *
 * percpu_arena: one arena per processor, which a thread allocates from while it runs there,
 * instead of four arenas per processor handed out to threads as they start. The server runs
 * some 230 threads, and libraries add some late (the gRPC library's executor starts threads up
 * to twice the processors as its queues grow, and keeps them): with an arena per thread group,
 * each late thread spread its blocks over slabs of an arena of its own, and the memory held
 * rose through a 40-minute soak on eight processors (+16% after the first ten minutes).
 *
 * tcache_nslots_*: each thread caches at most 20 freed blocks of a small size and 4 of a large
 * one (200 and 20 by default): a thread that starts late holds about 0.25 MB instead of 0.6-0.9.
 * No cost was measured on the agents' values through the gateway (docs/reliability.md, "Soak"). */
const char* malloc_conf =
    "background_thread:true,percpu_arena:percpu,tcache_nslots_small_max:20,tcache_nslots_large:4";
