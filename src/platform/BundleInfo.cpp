/*
 * Parses the information dictionary once, at the first lookup, and answers from that map
 * afterwards. When the resource cannot be opened or parsed the map stays empty, so lookups give
 * invalid values.
 */
#include "platform/BundleInfo.h"

#include "platform/Log.h"
#include "platform/Plist.h"

#include <QFile>

// Q_INIT_RESOURCE cannot be expanded inside a namespace, hence this function outside platform.
static void initBundleResources() { Q_INIT_RESOURCE(platform_bundle); }

namespace platform {

const QVariantMap& bundleInfo()
{
    static const QVariantMap info = [] {
        initBundleResources();
        QFile f(":/tavrel/Info.plist");
        if (!f.open(QIODevice::ReadOnly)) {
            qCDebug(lcPlatform).noquote()
                << "cannot open the bundle information" << f.fileName() << ":" << f.errorString();
            return QVariantMap();
        }
        auto v = plist::fromData(f.readAll());
        return v ? v->toMap() : QVariantMap();
    }();
    return info;
}

QVariant bundleValue(const QString& key) { return bundleInfo().value(key); }

}   // namespace platform
