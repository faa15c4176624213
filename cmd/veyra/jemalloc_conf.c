/* jemalloc's settings, read at its start. A thread of its own gives freed pages back to the
 * system once they have been unused for the decay time (10 s), also in arenas that no thread
 * allocates from any more: without it pages are given back only as an arena is used, so the
 * memory of a burst stays with a server that is quiet after it. */
const char* malloc_conf = "background_thread:true";
