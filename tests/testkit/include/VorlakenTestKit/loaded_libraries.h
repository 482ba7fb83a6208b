#pragma once

namespace vorlaken::testkit {

// Keeps every shared object the process has loaded now in memory until it ends, whatever unloads
// it before then.
//
// LeakSanitizer checks for leaks as the process ends, once a library loaded on the way may have
// been unloaded again: EGL unloads its driver as the desktop program's tests end, and a driver
// keeps memory for as long as it is loaded, through pointers in its own variables. Unloaded, those
// pointers are gone, the memory reads as leaked, and the report cannot name the library that
// allocated it. Kept loaded, the library's memory is what it is in every other library the process
// links: still in use. A leak of the program's own stays a leak, reported as before.
void keepLoadedLibrariesMapped();

}  // namespace vorlaken::testkit
