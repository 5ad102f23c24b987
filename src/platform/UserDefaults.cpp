#include "platform/UserDefaults.h"

#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/Numbers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Whether the file that Qt's INI writer wrote holds every one of keys. The writer puts each key on
// a line of its own, "key=value" with the key escaped so that it never begins with "[", below a
// "[section]" line, with a blank line between sections, and ends every line with "\n"; what a
// full disk leaves of it is its beginning, which lacks whole lines or the end of its last one.
bool holdsEveryKey(const QString& path, qsizetype keys)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return keys == 0 && !file.exists();   // nothing to write makes no file
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError || (!text.isEmpty() && !text.endsWith('\n')))
        return false;
    qsizetype keyLines = 0;
    for (const QByteArray& line : text.split('\n'))
        if (!line.isEmpty() && !line.startsWith('['))
            ++keyLines;
    return keyLines == keys;
}

// Keeps the file under a second name as a copy of its own, for a file system that makes no hard
// links (FAT, exFAT, many network shares); true when the copy is whole. The copy gets the file's
// permissions, so that it can take the file's place again unchanged.
bool keepCopy(const QByteArray& file, const QByteArray& kept)
{
    QFile in(QFile::decodeName(file));
    struct stat st {};
    if (!in.open(QIODevice::ReadOnly) || ::fstat(in.handle(), &st) != 0)
        return false;
    const QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return false;
    const int fd = ::open(kept.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
    if (fd < 0)
        return false;
    bool ok = true;
    for (qsizetype put = 0; ok && put < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + put, static_cast<size_t>(bytes.size() - put));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        put += n > 0 ? n : 0;
    }
    if (::close(fd) != 0)
        ok = false;
    if (!ok)
        ::unlink(kept.constData());
    return ok;
}

}   // namespace

UserDefaults::UserDefaults(const QString& configFolder, const QString& domain)
{
    if (!QDir().mkpath(configFolder))
        qCDebug(lcPlatform).noquote() << "cannot create the preferences folder" << configFolder;
    settings_ = std::make_unique<QSettings>(configFolder + "/" + domain + ".ini", QSettings::IniFormat);
}

QString UserDefaults::applicationDomain() { return QStringLiteral("com.tavrel.Tavrel"); }

UserDefaults& UserDefaults::standard()
{
    static UserDefaults defaults(folders().config, applicationDomain());
    return defaults;
}

std::unique_ptr<UserDefaults> UserDefaults::persistentDomain(const QString& domain)
{
    return std::make_unique<UserDefaults>(folders().config, domain);
}

bool UserDefaults::contains(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    // A value that was read is there; for one read as nothing the settings are asked, as an
    // invalid value may still be stored.
    if (const auto known = read_.constFind(key); known != read_.constEnd() && known->isValid())
        return true;
    return settings_->contains(key);
}

QVariant UserDefaults::objectForKey(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    if (const auto known = read_.constFind(key); known != read_.constEnd())
        return known.value();
    const QVariant value = settings_->value(key);
    read_.insert(key, value);
    return value;
}

bool UserDefaults::boolForKey(const QString& key) const
{
    QVariant v = objectForKey(key);
    if (!v.isValid())
        return false;
    if (v.typeId() == QMetaType::QString) {
        // Read in place: preferences are read often, and most are "true" or "false".
        const QString text = v.toString();
        const QStringView s = QStringView(text).trimmed();
        if (s.compare(u"yes", Qt::CaseInsensitive) == 0 || s.compare(u"true", Qt::CaseInsensitive) == 0)
            return true;
        bool ok = false;
        qlonglong n = s.toLongLong(&ok);
        return ok && n != 0;
    }
    return v.toBool();
}

qint64 UserDefaults::integerForKey(const QString& key) const
{
    QVariant v = objectForKey(key);
    if (!v.isValid())
        return 0;
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == "true" || s == "yes")
            return 1;
        bool ok = false;
        qlonglong n = s.toLongLong(&ok);
        if (ok)
            return n;
        const double d = s.toDouble(&ok);
        return ok ? saturatedInt64(d) : 0;
    }
    return v.toLongLong();
}

QString UserDefaults::stringForKey(const QString& key) const
{
    QVariant v = objectForKey(key);
    if (!v.isValid())
        return QString();
    if (v.typeId() == QMetaType::QStringList) {
        // The INI format reads a text with a comma as a list; join it back.
        return v.toStringList().join(", ");
    }
    return v.toString();
}

QStringList UserDefaults::stringArrayForKey(const QString& key) const
{
    QVariant v = objectForKey(key);
    if (!v.isValid())
        return {};
    return v.toStringList();
}

void UserDefaults::setBool(const QString& key, bool value)
{
    std::lock_guard<std::mutex> g(lock_);
    read_.clear();
    changed_ = true;
    settings_->setValue(key, value);
}

void UserDefaults::setInteger(const QString& key, qint64 value)
{
    std::lock_guard<std::mutex> g(lock_);
    read_.clear();
    changed_ = true;
    settings_->setValue(key, static_cast<qlonglong>(value));
}

void UserDefaults::setObject(const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> g(lock_);
    read_.clear();
    changed_ = true;
    if (!value.isValid())
        settings_->remove(key);
    else
        settings_->setValue(key, value);
}

void UserDefaults::removeObject(const QString& key)
{
    std::lock_guard<std::mutex> g(lock_);
    read_.clear();
    changed_ = true;
    settings_->remove(key);
}

bool UserDefaults::synchronize()
{
    std::lock_guard<std::mutex> g(lock_);
    // Qt writes the file through a buffer whose last write fails only when the new file is closed,
    // which its save does not check: on a full disk a file cut short took the place of the whole
    // one while the status said all was well. So the file there keeps a second name until the new
    // one is found whole; one that is not gives way to it again.
    const QString path = settings_->fileName();
    const QByteArray file = QFile::encodeName(path);
    const QByteArray kept =
        file + ".kept-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36).rightJustified(13, '0');
    // What a synchronize that failed so wrote waits in memory only: Qt took it for saved.
    for (const QString& key : std::as_const(unsaved_))
        if (settings_->contains(key))
            settings_->setValue(key, settings_->value(key));
    const bool writes = changed_ || !unsaved_.isEmpty();
    const bool existed = QFileInfo::exists(path);
    const bool keptOld = writes && existed && (::link(file.constData(), kept.constData()) == 0 || keepCopy(file, kept));
    settings_->sync();
    read_.clear();   // the file may hold what another program wrote
    const QSettings::Status status = settings_->status();
    bool whole = true;
    if (writes && status == QSettings::NoError && !holdsEveryKey(path, settings_->allKeys().size())) {
        whole = false;
        if (keptOld && std::rename(kept.constData(), file.constData()) != 0)
            ::unlink(kept.constData());
        else if (!existed)
            ::unlink(file.constData());
        // Qt takes what it wrote for saved: the next synchronize writes it again. Not marked as
        // changed here, or the settings' own save at their end would write it past these checks.
        unsaved_ = settings_->allKeys();
    } else if (keptOld) {
        ::unlink(kept.constData());
    }
    if (status != QSettings::NoError)
        qCDebug(lcPlatform).noquote() << "cannot save the preferences" << settings_->fileName() << ":"
                                      << (status == QSettings::AccessError ? "the file cannot be written"
                                                                           : "the file is not in INI format");
    else if (!whole)
        qCDebug(lcPlatform).noquote() << "cannot save the preferences" << settings_->fileName() << ":"
                                      << "the disk took only part of the file";
    else {
        changed_ = false;
        unsaved_.clear();
    }
    return status == QSettings::NoError && whole;
}

QString UserDefaults::filePath() const
{
    std::lock_guard<std::mutex> g(lock_);
    return settings_->fileName();
}

}   // namespace platform
