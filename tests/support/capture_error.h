#pragma once

#include <string>

#include "base/errors.h"

namespace testing_support {

struct RaisedError {
  std::string ClassName;  // empty when nothing was raised
  std::string Message;
  int SystemError = 0;  // the errno the error recorded
};

// Runs `action` and returns the class and message of the error of the family it raised.
template <typename Action>
RaisedError CaptureError(Action&& action) {
  try {
    action();
  } catch (const base::Exception& e) {
    return {e.ClassName(), e.Message(), e.SystemError()};
  }
  return {};
}

}  // namespace testing_support
