// A library that keeps memory for as long as it is loaded, through a pointer of its own, and never
// gives it back: as a graphics driver keeps what it found out about the processor. The stand-in for
// EGL's driver in the tests of loaded_libraries.h; vorlaken-test-unloading-library loads it.

#include <cstdlib>

extern "C" {

// What the library noted, for as long as it is loaded.
__attribute__((visibility("default"))) extern void* vorlakenStandInNotes;
__attribute__((visibility("default"))) void vorlakenStandInStart();

void* vorlakenStandInNotes = nullptr;

void vorlakenStandInStart() {
  constexpr std::size_t noteBytes = 128;
  vorlakenStandInNotes = std::realloc(vorlakenStandInNotes, noteBytes);
}

}  // extern "C"
