#pragma once

// Running as a user whom file modes bind. The tests run as root, whom chmod cannot keep out of a
// folder, so a test of "cannot look" drops to another user in a child process.
namespace testing_support {

// The user and group a test drops to: nobody's.
constexpr unsigned UnprivilegedId = 65534;

// Makes this process, a child forked for the purpose, that user and group, without
// supplementary groups, when it runs as root; as another user it stays as it is, bound by file
// modes already. False when the change is refused.
bool BecomeUnprivileged();

}  // namespace testing_support
