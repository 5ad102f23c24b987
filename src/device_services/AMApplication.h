#pragma once

#include <QHashFunctions>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>
#include <vector>

// One installed app as the device reported it: its attribute dictionary, its bundle identifier
// and its display name. Immutable; copies share the same values.
class AMApplication {
public:
    // The display name is "CFBundleDisplayName" unless that is missing or empty, then
    // "CFBundleName", then "CFBundleExecutable"; none of them (or none that is text) leaves it
    // nullopt.
    explicit AMApplication(QVariantMap info);

    const std::optional<QString>& bundleid() const { return bundleid_; }
    const std::optional<QString>& appname() const { return appname_; }
    const QVariantMap& info() const { return info_; }
    // The app's container path on the device ("Container").
    std::optional<QString> appdir() const;
    // "UIFileSharingEnabled" as a boolean; false when absent.
    bool fileSharingEnabled() const;
    // Whether the app carries a "SignerIdentity".
    bool isFromAppStore() const;
    // The display name for "appname", the bundle id for "bundleid", else the info's value; a
    // value that is not there is the null value (a QVariant holding nullptr), never an invalid
    // QVariant.
    QVariant valueForKey(const QString& key) const;
    // "<AMApplication name=%@ id=%@>", "(null)" for a value that is missing.
    QString description() const;
    // The display names compared without regard to case (a missing name as an empty one):
    // negative, 0 or positive. An order for lists, not equality: two records are equal when
    // their bundle ids are.
    int compare(const AMApplication& other) const;
    bool operator==(const AMApplication& other) const { return bundleid_ == other.bundleid_; }

private:
    QVariantMap info_;
    std::optional<QString> appname_;
    std::optional<QString> bundleid_;
};

// The apps the user installed among a lookup's result (bundle id to attributes): each entry whose
// value is a dictionary with "ApplicationType" "User", in the result's order; other entries are
// left out.
std::vector<AMApplication> userApplicationsOf(const QVariantMap& lookupResult);

inline size_t qHash(const AMApplication& app, size_t seed = 0)
{
    return qHash(app.bundleid().value_or(QString()), seed);
}
