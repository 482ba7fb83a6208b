// A package's root files as the recovery side reads them: the read-only package open with its
// format header, the key-envelope file, the set and its envelopes, and the recovery-key opener.
// Input parts: format-header.cbor, key-envelopes.cbor (absent: no file) and a 32-byte recovery
// key, written into the scratch package.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "VorlakenCore/backup_package_v1.h"
#include "VorlakenRecoveryCore/backup_key_envelope_set_reader_v1.h"

#include "fuzz_support.h"
#include "scratch_package.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(std::span(data, size));
  const auto& package = fuzz::scratchPackage();
  fuzz::writeFile(package / std::string(VorlakenBackupPackageV1::formatHeaderName), parts[0]);
  const auto envelopesFile = package / std::string(VorlakenBackupPackageV1::keyEnvelopesName);
  if (parts.size() > 1) {
    fuzz::writeFile(envelopesFile, parts[1]);
  } else {
    std::filesystem::remove(envelopesFile);
  }
  try {
    const auto reader = VorlakenBackupKeyEnvelopeSetReaderV1::open(package);
    if (parts.size() > 2) {
      (void)reader.openWithRecoveryKey(parts[2]);
    }
  } catch (const VorlakenError&) {
  }
  return 0;
}
