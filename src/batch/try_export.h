#pragma once

#include <new>
#include <string>

#include "base/errors.h"

namespace batch {

// Runs one export: true when it succeeded, else false with the message of the error of the
// family (or of a failed memory request) in `message`. Errors of other classes pass on to the
// uncaught-error report.
template <typename Export>
bool TryExport(Export&& run, std::string& message) {
  try {
    run();
    return true;
  } catch (const base::Exception& e) {
    message = e.Message();
  } catch (const std::bad_alloc&) {
    message = base::EOutOfMemory().Message();
  }
  return false;
}

}  // namespace batch
