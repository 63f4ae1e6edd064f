#include "support/unprivileged.h"

#include <grp.h>
#include <unistd.h>

namespace testing_support {

bool BecomeUnprivileged() {
  if (::geteuid() != 0) return true;
  // The groups first: once the user is changed, the process may no longer change them.
  return ::setgroups(0, nullptr) == 0 && ::setgid(UnprivilegedId) == 0 &&
         ::setuid(UnprivilegedId) == 0;
}

}  // namespace testing_support
