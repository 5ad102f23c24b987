/*
 * Re-runs a single test of the current executable under unshare, and lets that test check that it
 * really is isolated before it mounts anything. The parent side probes first, then starts the
 * child and collects its output; the child side compares namespace links under /proc and reads its
 * mount table.
 */
#include "MountNamespace.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <unistd.h>

namespace testsupport {

namespace {

// What a link under /proc names; empty when unreadable.
QString procLink(const QString& path)
{
    const QByteArray link = QFile::encodeName(path);
    char target[4096];
    // readlink adds no terminator, so the result is built from the returned length.
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    return n > 0 ? QFile::decodeName(QByteArray(target, n)) : QString();
}

// The kernel's name of a process's mount namespace ("mnt:[4026531840]"); empty when unreadable.
QString mountNamespaceOf(const QString& pid) { return procLink("/proc/" + pid + "/ns/mnt"); }

}   // namespace

NamespaceRun runInMountNamespace(const QString& testName, bool userNamespaceWhenNotRoot)
{
    NamespaceRun run;
    const QString unshare = QStandardPaths::findExecutable("unshare");
    if (unshare.isEmpty()) {
        run.skipped = "unshare (util-linux) is not installed";
        return run;
    }
    QStringList nsArgs = {"--mount", "--propagation", "private"};
    // Without root, creating a mount namespace needs the privileges a new user namespace grants.
    if (userNamespaceWhenNotRoot && ::geteuid() != 0)
        nsArgs = QStringList{"--user", "--map-root-user"} + nsArgs;
    // Tries the same flags on a trivial command, so a refusal by the system becomes a skip reason
    // rather than a failed test.
    QProcess probe;
    probe.start(unshare, nsArgs + QStringList{"true"});
    if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        run.skipped =
            "mount namespaces are not allowed here: " + QString::fromLocal8Bit(probe.readAllStandardError()).trimmed();
        return run;
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare, nsArgs + QStringList{procLink("/proc/self/exe"), "--gtest_filter=" + testName,
                                              "--gtest_also_run_disabled_tests"});
    if (!child.waitForStarted(20000)) {
        run.skipped = "unshare cannot be started";
        return run;
    }
    // After 60 seconds the child is killed and finished stays false, so exitCode means something
    // only when finished is true.
    run.finished = child.waitForFinished(60000);
    if (!run.finished) {
        child.kill();
        child.waitForFinished(5000);
    }
    run.output = QString::fromLocal8Bit(child.readAll());
    run.exitCode = child.exitCode();
    // Takes the rest of the line after the first "SKIP:", so "SKIP: no tmpfs" yields "no tmpfs".
    if (run.finished && run.output.contains("[  SKIPPED ]"))
        run.skipped = "inside the namespace: " + run.output.section("SKIP:", 1, 1).section('\n', 0, 0).trimmed();
    return run;
}

bool mountsStayInThisNamespace(QString* why)
{
    const QString mine = mountNamespaceOf("self");
    const QString parents = mountNamespaceOf(QString::number(::getppid()));
    // Checked before comparing, since an unreadable link comes back empty and would look like a
    // different namespace.
    if (!mine.startsWith("mnt:[") || !parents.startsWith("mnt:[")) {
        *why = "the mount namespaces cannot be read";
        return false;
    }
    if (mine == parents) {
        *why = "not in a mount namespace of its own";
        return false;
    }
    QFile table("/proc/self/mountinfo");
    // The " shared:" tag in mountinfo marks a mount in a peer group, whose mount events reach
    // other namespaces; one such entry is enough to refuse.
    if (!table.open(QIODevice::ReadOnly) || table.readAll().contains(" shared:")) {
        *why = "mounts here would propagate";
        return false;
    }
    return true;
}

}   // namespace testsupport
