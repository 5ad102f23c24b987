#include "platform/UserDefaults.h"

#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/Numbers.h"

#include <QDir>

namespace platform {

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
    settings_->setValue(key, value);
}

void UserDefaults::setInteger(const QString& key, qint64 value)
{
    std::lock_guard<std::mutex> g(lock_);
    read_.clear();
    settings_->setValue(key, static_cast<qlonglong>(value));
}

void UserDefaults::setObject(const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> g(lock_);
    read_.clear();
    if (!value.isValid())
        settings_->remove(key);
    else
        settings_->setValue(key, value);
}

void UserDefaults::removeObject(const QString& key)
{
    std::lock_guard<std::mutex> g(lock_);
    read_.clear();
    settings_->remove(key);
}

bool UserDefaults::synchronize()
{
    std::lock_guard<std::mutex> g(lock_);
    settings_->sync();
    read_.clear();   // the file may hold what another program wrote
    const QSettings::Status status = settings_->status();
    if (status != QSettings::NoError)
        qCDebug(lcPlatform).noquote() << "cannot save the preferences" << settings_->fileName() << ":"
                                      << (status == QSettings::AccessError ? "the file cannot be written"
                                                                           : "the file is not in INI format");
    return status == QSettings::NoError;
}

QString UserDefaults::filePath() const
{
    std::lock_guard<std::mutex> g(lock_);
    return settings_->fileName();
}

}   // namespace platform
