#pragma once

#include <QString>

namespace platform {

// The user's standard folders. The process uses one set; tests replace it with folders of
// their own before anything reads it.
struct Folders {
    QString home;
    QString music;    // empty when the system knows none
    QString desktop;
    QString config;   // the application's config folder (user defaults live here)

    static Folders fromSystem();
};

const Folders& folders();
void setFolders(const Folders& f);

// The process's private temporary folder (mode 0700), created at the first call and removed
// with its contents when the process ends. Never a fixed name in the shared temporary folder.
QString privateTempFolder();

} // namespace platform
