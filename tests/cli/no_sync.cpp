// fsync and fdatasync that return at once, preloaded into programs by tests that measure memory
// rather than durability: fifty thousand synchronised files would take minutes on a disk and
// tell nothing about memory.

#include <unistd.h>

extern "C" int fsync(int /*descriptor*/) { return 0; }

extern "C" int fdatasync(int /*descriptor*/) { return 0; }
