// Loads a library, has it keep memory, unloads it and ends, as a test program that uses EGL does;
// LeakSanitizer then reports what it finds leaked, and the program ends with its status.
//   vorlaken-test-unloading-library <library> [--keep-loaded] [--leak]
// --keep-loaded keeps the libraries loaded by then in memory (keepLoadedLibrariesMapped) before the
// library is unloaded; --leak leaks memory of the program's own as well.

#include <bit>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "VorlakenTestKit/loaded_libraries.h"

#include <dlfcn.h>

namespace {

// On a thread of its own, which is gone by the leak check: no stale copy of a pointer on its stack
// can make the memory look still in use.
template <typename Work>
void onItsOwnThread(Work work) {
  std::thread(work).join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  void* const library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* const start = library != nullptr ? ::dlsym(library, "vorlakenStandInStart") : nullptr;
  if (start == nullptr) {
    return 2;
  }
  onItsOwnThread([start] { std::bit_cast<void (*)()>(start)(); });
  for (int index = 2; index < argc; ++index) {
    const std::string_view option(argv[index]);
    if (option == "--keep-loaded") {
      vorlaken::testkit::keepLoadedLibrariesMapped();
    } else if (option == "--leak") {
      onItsOwnThread([] {
        constexpr std::size_t ownBytes = 64;
        // Written to, and then nothing points to it any more.
        static_cast<volatile char*>(std::malloc(ownBytes))[0] = 1;
      });
    } else {
      return 2;
    }
  }
  ::dlclose(library);
  return 0;
}
