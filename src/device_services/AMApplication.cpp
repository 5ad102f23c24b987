/*
 * Builds app records from the attribute dictionaries a device reports, and holds the device's
 * lookups that fetch them. lookupApplications() asks the framework for a map of bundle id to
 * attributes, limited to the names from defaultReturnAttributes(). The list of installed apps
 * filters that map down to user apps, while the search by id picks one entry of whatever type.
 * Values are checked for their type before use, since the dictionaries come from the device as
 * they are.
 */
#include "device_services/AMApplication.h"

#include "device_services/AMDevice.h"

namespace {

// A value that is present but not text counts as missing; a number is not turned into text.
std::optional<QString> textEntry(const QVariantMap& info, const QString& key)
{
    const QVariant v = info.value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

// A device's boolean: a boolean, a number other than 0, or a text that begins (after blanks)
// with Y, y, T, t or a digit 1 to 9.
bool booleanOf(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString t = v.toString().trimmed();
        if (t.isEmpty())
            return false;
        const QChar c = t.at(0);
        // Only the first character counts: " yes" and "1" are true, while "0", "01" and "-1" are
        // false.
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
        return false;
    }
}

QString orNull(const std::optional<QString>& text) { return text.value_or(QStringLiteral("(null)")); }

const QString kApplicationType = QStringLiteral("ApplicationType");

}   // namespace

AMApplication::AMApplication(QVariantMap info) : info_(std::move(info))
{
    // Read from info_, because the parameter has been moved from by now.
    bundleid_ = textEntry(info_, QStringLiteral("CFBundleIdentifier"));
    appname_ = textEntry(info_, QStringLiteral("CFBundleDisplayName"));
    // An empty display name is replaced even when "CFBundleName" is missing, which leaves nullopt
    // and lets the next test fall through to the executable. An empty "CFBundleName" is kept, as
    // that test looks only for a missing value.
    if (!appname_ || appname_->isEmpty())
        appname_ = textEntry(info_, QStringLiteral("CFBundleName"));
    if (!appname_)
        appname_ = textEntry(info_, QStringLiteral("CFBundleExecutable"));
}

std::optional<QString> AMApplication::appdir() const { return textEntry(info_, QStringLiteral("Container")); }

bool AMApplication::fileSharingEnabled() const
{
    return booleanOf(info_.value(QStringLiteral("UIFileSharingEnabled")));
}

bool AMApplication::isFromAppStore() const { return info_.contains(QStringLiteral("SignerIdentity")); }

QVariant AMApplication::valueForKey(const QString& key) const
{
    const QVariant null = QVariant::fromValue(nullptr);
    // These two names are answered before the dictionary is searched, so an entry of the same name
    // in the info is hidden by them. "appname" thus gives the name after its fallbacks.
    if (key == QLatin1String("appname"))
        return appname_ ? QVariant(*appname_) : null;
    if (key == QLatin1String("bundleid"))
        return bundleid_ ? QVariant(*bundleid_) : null;
    const auto it = info_.constFind(key);
    return it == info_.constEnd() ? null : *it;
}

QString AMApplication::description() const
{
    // Both texts go into one arg() call, which substitutes in a single pass; a "%2" inside an
    // app's name is then left as it stands.
    return QStringLiteral("<AMApplication name=%1 id=%2>").arg(orNull(appname_), orNull(bundleid_));
}

int AMApplication::compare(const AMApplication& other) const
{
    return QString::compare(appname_.value_or(QString()), other.appname_.value_or(QString()), Qt::CaseInsensitive);
}

std::vector<AMApplication> userApplicationsOf(const QVariantMap& lookupResult)
{
    std::vector<AMApplication> apps;
    for (auto it = lookupResult.constBegin(); it != lookupResult.constEnd(); ++it) {
        if (it->typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap attributes = it->toMap();
        const QVariant type = attributes.value(kApplicationType);
        // The match is exact, including case. An entry without a type gives an invalid QVariant
        // and is left out.
        if (type.typeId() == QMetaType::QString && type.toString() == QLatin1String("User"))
            apps.emplace_back(attributes);
    }
    return apps;
}

// ---- the device's app lookups ----

QVariantMap AMDevice::defaultReturnAttributes() const
{
    // "ApplicationType" has to be among the attributes the device returns, since
    // userApplicationsOf() drops entries without it. The same holds for a list set through
    // setApplicationAttributes().
    static const QStringList standard = {
        QStringLiteral("CFBundleIdentifier"),  QStringLiteral("ApplicationDSID"),
        QStringLiteral("ApplicationType"),     QStringLiteral("CFBundleExecutable"),
        QStringLiteral("CFBundleDisplayName"), QStringLiteral("CFBundleIconFile"),
        QStringLiteral("CFBundleName"),        QStringLiteral("CFBundleShortVersionString"),
        QStringLiteral("CFBundleVersion"),     QStringLiteral("MinimumOSVersion"),
        QStringLiteral("UIDeviceFamily"),      QStringLiteral("UIFileSharingEnabled"),
    };
    // The standard names stand in only when no list was set; an empty list that was set is used as
    // it is.
    const QStringList names = applicationAttributes().value_or(standard);
    QVariantList list;
    for (const QString& name : names)
        list.append(name);
    return {{QStringLiteral("ReturnAttributes"), list}};
}

std::optional<QVariantMap> AMDevice::lookupApplications()
{
    return factoryBracket([this]() -> std::optional<QVariantMap> {
        am_device h = liveHandle();
        if (!h)
            return std::nullopt;
        QVariantMap result;
        // The map is handed on only with status 0; otherwise checkStatus() has recorded the reason
        // and whatever was filled in is discarded.
        if (!checkStatus(framework_->AMDeviceLookupApplications(h, defaultReturnAttributes(), result),
                         "AMDeviceLookupApplications"))
            return std::nullopt;
        return result;
    });
}

// Nullopt means the lookup failed, while an empty vector means it worked and found no user app.
std::optional<std::vector<AMApplication>> AMDevice::installedApplications()
{
    const std::optional<QVariantMap> found = lookupApplications();
    if (!found)
        return std::nullopt;
    return userApplicationsOf(*found);
}

// Searches by the result's key, not by the "CFBundleIdentifier" inside the attributes, and does
// not look at the app's type, so it can find apps that installedApplications() leaves out. Nullopt
// covers both a failed lookup and an unknown id.
std::optional<AMApplication> AMDevice::installedApplicationWithId(const QString& bundleId)
{
    const std::optional<QVariantMap> found = lookupApplications();
    if (!found)
        return std::nullopt;
    const auto it = found->constFind(bundleId);
    if (it == found->constEnd() || it->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return AMApplication(it->toMap());
}
