/*
 * Maps backup graph error codes to fixed text names through one switch, so a code can be printed
 * without allocating.
 */
#include "VorlakenCryptoPrimitives/backup_graph_v1_error.h"

namespace vorlaken {

// The returned pointers refer to string literals, which live as long as the program, so callers
// must not free them.
const char* VorlakenBackupGraphV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidIdentifier:
      return "VorlakenBackupGraphV1Error.invalidIdentifier";
    case Code::invalidDigest:
      return "VorlakenBackupGraphV1Error.invalidDigest";
    case Code::invalidCount:
      return "VorlakenBackupGraphV1Error.invalidCount";
    case Code::invalidReference:
      return "VorlakenBackupGraphV1Error.invalidReference";
    case Code::invalidRecordSet:
      return "VorlakenBackupGraphV1Error.invalidRecordSet";
    case Code::invalidSectionSet:
      return "VorlakenBackupGraphV1Error.invalidSectionSet";
    case Code::invalidTimestamp:
      return "VorlakenBackupGraphV1Error.invalidTimestamp";
    case Code::invalidKey:
      return "VorlakenBackupGraphV1Error.invalidKey";
    case Code::unsupportedCompression:
      return "VorlakenBackupGraphV1Error.unsupportedCompression";
    case Code::malformedArtifact:
      return "VorlakenBackupGraphV1Error.malformedArtifact";
    case Code::verificationFailed:
      return "VorlakenBackupGraphV1Error.verificationFailed";
  }
  // Reached only when the value matches no case, for example an integer cast to Code; without it
  // the function would end without returning a value.
  return "VorlakenBackupGraphV1Error";
}

}  // namespace vorlaken
