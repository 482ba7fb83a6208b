#pragma once

#include <span>

#include "VorlakenRecoveryAppSupport/recovery_executable_locator.h"

namespace vorlaken {

// The desktop program started with "--self-test": it runs the self-test of the `vorlaken-recovery`
// in its bundle, without a window, and ends as that program ended.
namespace RecoverySelfTestMode {

// True when one of `arguments` (the program path included) is exactly "--self-test".
bool isRequested(std::span<const char* const> arguments) noexcept;

// Runs "self-test" of the bundle's `vorlaken-recovery` with no credential and at most 1800
// seconds, copies its standard output to `standardOutput` and then its standard error to
// `standardError`, and returns the status this process is to exit with: the child's exit status,
// or 128 plus the signal number when a signal ended it. When the program is missing or can not be
// run to its end, writes "Vorlaken Recovery app self-test failed.\n" to `standardError` and
// returns 1; when someone else could change the program or a folder above it, that line is
// followed by one that names the folder and what is wrong with it.
int run(const VorlakenRecoveryBundle& bundle, int standardOutput, int standardError);

}  // namespace RecoverySelfTestMode

}  // namespace vorlaken
