#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// One line of /proc/self/mountinfo.
struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    QString root;         // the mounted folder inside its file system
    QString mountPoint;   // octal escapes decoded ("\040" is a blank)
    QString fsType;
    QString source;
};

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(const QByteArray& text);
// Reads and parses the file; empty when it cannot be read.
std::vector<MountEntry> readMountInfo(const QString& path);
// Decodes the kernel's octal escapes ("\040", "\011", "\012", "\134").
QString decodeMountField(const QByteArray& field);
