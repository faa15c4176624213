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
 * tcache_nslots_*, lg_tcache_nslots_mul: each thread caches, of a small size, half as many freed
 * blocks as a slab of that size holds, at least 2 and at most 20 (jemalloc's default: twice as
 * many, at least 20 and at most 200), and 4 of a large one (20): the threads' caches hold some
 * 6-7 MB across the server (16-22 MB with 20 at least, about 40 with the defaults), and a thread
 * that starts late holds little.
 *
 * tcache_max:4096: blocks over 4 KiB are not cached by the threads (jemalloc's default: up to
 * 32 KiB, two of each size up to 14 KiB and four of each above with the settings before): the
 * threads' caches hold some 2 MB less across the server, and a late thread less again.
 *
 * No cost of these settings was measured on the agents' values through the gateway, the REST
 * routes or the server under attack (docs/reliability.md, "Soak"). */
const char* malloc_conf =
    "background_thread:true,narenas:8,tcache_nslots_small_min:2,tcache_nslots_small_max:20,"
    "lg_tcache_nslots_mul:-1,tcache_nslots_large:4,tcache_max:4096";
