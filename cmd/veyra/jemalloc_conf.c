/* jemalloc's settings, read at its start.
 *
 * background_thread: a thread of its own gives freed pages back to the system once they have
 * been unused for the decay time (10 s), also in arenas that no thread allocates from any more:
 * without it pages are given back only as an arena is used, so the memory of a burst stays with
 * a server that is quiet after it.
 *
 * narenas:8: eight arenas, where jemalloc makes four per processor (33 on eight processors) and
 * hands them out to threads as they start. The server runs some 230 threads, and libraries add
 * some late (the gRPC library's executor starts threads up to twice the processors as its queues
 * grow, and keeps them): with many arenas each late thread took one with few threads and spread
 * its blocks over slabs of their own, and the memory held rose through a 40-minute soak on eight
 * processors (+16% after the first ten minutes). One arena per processor (percpu_arena) held it
 * as well but cost the gateway 4-5%; eight arenas did not.
 *
 * tcache_nslots_*: each thread caches at most 20 freed blocks of a small size and 4 of a large
 * one (200 and 20 by default): a thread that starts late holds about 0.25 MB instead of 0.6-0.9.
 * No cost was measured on the agents' values through the gateway (docs/reliability.md, "Soak"). */
const char* malloc_conf =
    "background_thread:true,narenas:8,tcache_nslots_small_max:20,tcache_nslots_large:4";
