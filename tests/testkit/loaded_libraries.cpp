#include "VorlakenTestKit/loaded_libraries.h"

#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>

namespace vorlaken::testkit {

void keepLoadedLibrariesMapped() {
  // The names first: a library can not be opened while the list of them is being walked.
  std::vector<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* library, std::size_t /*size*/, void* found) {
        if (library->dlpi_name != nullptr && library->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(found)->emplace_back(library->dlpi_name);
        }
        return 0;
      },
      &names);
  for (const std::string& name : names) {
    // Opens nothing new; marks the library as one that no unloading may take away. The handle is
    // never closed, on purpose.
    ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace vorlaken::testkit
