// The rotation store's reconstruction of its state from the record files in its directories.
// Input parts: the store's context (one byte choosing the target, the 16-byte slot identifier),
// then one part per file: a byte choosing the directory (envelopes, activations, retirements, or
// the active pointer), the 16-byte identifier that names the file, and its content. The status
// and the active envelope come from the same reconstruction, so they must agree: both fail alike,
// or the envelope is there exactly when the status is active.
//
// The harness's store holds nothing but regular files, so an error of the file system is a
// finding too: the reconstruction reads only what it has seen listed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "VorlakenCore/hex.h"
#include "VorlakenKeyManagement/key_envelope_rotation_store_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

namespace fs = std::filesystem;
using Store = VorlakenKeyEnvelopeRotationStoreV1;
using Error = VorlakenKeyEnvelopeRotationStoreV1Error;
using Kind = VorlakenKeyEnvelopeRotationStatusV1::Kind;

constexpr std::size_t contextByteCount = 1 + Store::identifierByteCount;
constexpr std::size_t fileHeaderByteCount = 1 + Store::identifierByteCount;
constexpr std::size_t pointerChoice = 3;

const fs::path& storeRoot() {
  static const fuzz::ScratchDirectory scratch;
  static const auto root = scratch.path() / "store";
  return root;
}

// Empties the record directories and removes the pointer the previous input left.
void clear(const Store& store) {
  for (const auto* directory : {&store.envelopeDirectoryURL(), &store.activationDirectoryURL(),
                                &store.retirementDirectoryURL()}) {
    for (const auto& entry : fs::directory_iterator(*directory)) {
      fs::remove(entry.path());
    }
  }
  fs::remove(store.activePointerURL());
}

void place(const Store& store, fuzz::ByteView part) {
  const auto choice = part[0] % 4;
  if (choice == pointerChoice) {
    fuzz::writeFile(store.activePointerURL(), part.subspan(fileHeaderByteCount));
    return;
  }
  const fs::path* directories[] = {&store.envelopeDirectoryURL(), &store.activationDirectoryURL(),
                                   &store.retirementDirectoryURL()};
  const auto name = lowercaseHex(part.subspan(1, Store::identifierByteCount)) + ".cbor";
  fuzz::writeFile(*directories[choice] / name, part.subspan(fileHeaderByteCount));
}

template <typename Operation>
std::variant<Error, decltype(std::declval<Operation>()())> outcome(Operation operation) {
  try {
    return operation();
  } catch (const Error& error) {
    return error;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(fuzz::ByteView(data, size));
  if (parts[0].size() != contextByteCount) {
    return 0;
  }
  const auto target = parts[0][0] % 2 == 0
                          ? VorlakenKeyEnvelopeRotationTargetV1::localLibraryMasterKey
                          : VorlakenKeyEnvelopeRotationTargetV1::portableBackupPackageMasterKey;
  // The root exists after the first input; creating the store again only validates it.
  const Store store(storeRoot(), target, parts[0].subspan(1));
  clear(store);
  for (std::size_t index = 1; index < parts.size(); ++index) {
    if (parts[index].size() >= fileHeaderByteCount) {
      place(store, parts[index]);
    }
  }

  const auto status = outcome([&] { return store.status(); });
  const auto envelope = outcome([&] { return store.activeEnvelope(); });
  if (const auto* error = std::get_if<Error>(&status)) {
    const auto* same = std::get_if<Error>(&envelope);
    if (same == nullptr || !(*same == *error)) {
      fuzz::propertyBroken("the active envelope fails as the status does");
    }
    return 0;
  }
  const auto kind = std::get<1>(status).kind();
  const auto* error = std::get_if<Error>(&envelope);
  const bool agrees =
      kind == Kind::forked
          ? error != nullptr && *error == Error::forkDetected()
          : error == nullptr && std::get<1>(envelope).has_value() == (kind == Kind::active);
  if (!agrees) {
    fuzz::propertyBroken("the active envelope is there exactly when the status is active");
  }
  return 0;
}
