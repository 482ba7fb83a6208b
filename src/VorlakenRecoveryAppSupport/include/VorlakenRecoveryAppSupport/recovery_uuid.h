#pragma once

#include <string>

namespace vorlaken::VorlakenRecoveryUUID {

// A new version 4 UUID in its canonical upper-case text ("1B4E28BA-2FA1-4D2B-A0D4-..."), from the
// kernel's generator. Throws std::system_error when the generator fails.
std::string random();

}  // namespace vorlaken::VorlakenRecoveryUUID
