#pragma once

#include <QHash>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <mutex>

namespace platform {

// One preferences domain, stored as an INI file "<config>/<domain>.ini".
// Reads are safe from any thread; every setter keeps the value in memory until synchronize().
class UserDefaults {
public:
    UserDefaults(const QString& configFolder, const QString& domain);

    // The application's own domain in the config folder of folders().
    static UserDefaults& standard();
    // Another application's domain beside it (for example "com.apple.iApps").
    static std::unique_ptr<UserDefaults> persistentDomain(const QString& domain);

    static QString applicationDomain();   // "com.tavrel.Tavrel"

    bool contains(const QString& key) const;
    QVariant objectForKey(const QString& key) const;   // invalid when absent
    bool boolForKey(const QString& key) const;         // NO when absent
    qint64 integerForKey(const QString& key) const;    // 0 when absent
    QString stringForKey(const QString& key) const;    // null when absent
    QStringList stringArrayForKey(const QString& key) const;

    void setBool(const QString& key, bool value);
    void setInteger(const QString& key, qint64 value);
    void setObject(const QString& key, const QVariant& value);
    void removeObject(const QString& key);
    bool synchronize();

    QString filePath() const;

private:
    mutable std::mutex lock_;
    std::unique_ptr<QSettings> settings_;
    // Values read since the last change or synchronize(), as QSettings gave them (invalid for an
    // absent key): a preference read for each track of a job costs a lookup, not a search of
    // the settings' own tables.
    mutable QHash<QString, QVariant> read_;
    // A value was set or removed since the last synchronize() that wrote the file whole.
    bool changed_ = false;
    // The keys of a synchronize that the disk did not take whole, written again at the next one.
    QStringList unsaved_;
};

}   // namespace platform
