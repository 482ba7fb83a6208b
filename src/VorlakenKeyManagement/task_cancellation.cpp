/*
 * Turns a stop request into an exception, so that work calling the check between steps ends there.
 * A token with no stop state never throws.
 */
#include "VorlakenKeyManagement/task_cancellation.h"

namespace vorlaken {

const char* VorlakenTaskCancellationError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::cancelled:
      return "VorlakenTaskCancellationError.cancelled";
  }
  return "VorlakenTaskCancellationError";
}

void checkCancellation(const std::stop_token& cancellation) {
  if (cancellation.stop_requested()) {
    throw VorlakenTaskCancellationError(VorlakenTaskCancellationErrorCode::cancelled);
  }
}

}  // namespace vorlaken
