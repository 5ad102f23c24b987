#pragma once

#include <QString>

namespace platform {

// The user's standard folders. The process uses the system's; a test replaces them with folders
// of its own through a FoldersOverride, made before anything reads them.
struct Folders {
    QString home;
    QString music;   // empty when the system knows none
    QString desktop;
    QString config;   // the application's config folder (user defaults live here)

    static Folders fromSystem();
};

// The folders of the newest FoldersOverride alive, else the system's.
const Folders& folders();

// Makes f the process's folders while it lives. The newest override alive is the one in use:
// when it ends, the one before it is back, and one that ends while a newer one is alive only
// drops out.
class FoldersOverride {
public:
    explicit FoldersOverride(const Folders& f);
    ~FoldersOverride();
    FoldersOverride(const FoldersOverride&) = delete;
    FoldersOverride& operator=(const FoldersOverride&) = delete;

private:
    Folders folders_;
};

// The process's private temporary folder (mode 0700), created at the first call and removed
// with its contents when the process ends. Never a fixed name in the shared temporary folder.
QString privateTempFolder();
// The path of name in that folder; empty when the folder could not be made (a bare "/name"
// would be a file in the file-system root).
QString privateTempPath(const QString& name);

}   // namespace platform
