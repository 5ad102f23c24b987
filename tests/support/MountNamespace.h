#pragma once

#include <QString>

namespace testsupport {

// What running one test of this program again inside a private mount namespace gave.
struct NamespaceRun {
    QString skipped;   // why it could not run there (no unshare, no namespaces, the test skipped)
    bool finished = false;
    int exitCode = -1;
    QString output;   // the child's standard output and error
};

// Runs the disabled test `testName` ("Suite.DISABLED_Name") of this test program again inside
// `unshare --mount --propagation private`, in a user namespace of its own that maps root when
// asked and this process is not root. A child test that skips prints "SKIP: <reason>".
NamespaceRun runInMountNamespace(const QString& testName, bool userNamespaceWhenNotRoot);

// True when this process runs in a mount namespace other than its parent's and its mounts do
// not propagate back: only then may a test mount anything.
bool mountsStayInThisNamespace(QString* why);

}   // namespace testsupport
