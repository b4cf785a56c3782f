// The allocator's settings, read by jemalloc before the first allocation.
//
// The node's state only grows while each transaction makes and frees many small buffers:
// transparent huge pages for the heap cut page faults and TLB misses on the growing part, and
// purging in a background thread keeps page returns off the transaction path.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto,background_thread:true";
}
