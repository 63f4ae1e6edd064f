// no_openat2 EPERM|ENOSYS program args...
//
// Runs the program where openat2 fails with the given error, as under a container's seccomp
// policy (EPERM) or on a kernel older than 5.6 (ENOSYS); every other system call goes through.
// The filter is inherited by everything the program starts. Exit status 2 for a wrong usage, 126
// when the filter cannot be installed, 127 when the program cannot be started.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef __NR_openat2
#define __NR_openat2 437  // the same number on every architecture since 5.6
#endif

namespace {

#if defined(__x86_64__)
constexpr unsigned NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NativeArch = AUDIT_ARCH_AARCH64;
#else
#error "no_openat2 knows the system call numbers of x86-64 and aarch64 only"
#endif

bool RefuseOpenat2(int errorNumber) {
  sock_filter program[] = {
      // Numbers mean other calls under another calling convention: those calls pass untouched.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(errorNumber) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without root a filter is only accepted from a process that can gain no privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string errorName = argc > 1 ? argv[1] : "";
  const int errorNumber = errorName == "EPERM" ? EPERM : errorName == "ENOSYS" ? ENOSYS : 0;
  if (errorNumber == 0 || argc < 3) {
    std::fprintf(stderr, "usage: no_openat2 EPERM|ENOSYS program args...\n");
    return 2;
  }
  if (!RefuseOpenat2(errorNumber)) {
    std::fprintf(stderr, "no_openat2: cannot install the filter: %s\n", std::strerror(errno));
    return 126;
  }
  ::execvp(argv[2], argv + 2);
  std::fprintf(stderr, "no_openat2: cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
