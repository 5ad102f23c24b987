/*
 * Keeps a connection's lasting broken mark and its reason under a mutex, for the code that frames
 * messages on it.
 */
#include "device_services/ServiceConnection.h"

#include "device_services/Log.h"

void ServiceConnection::markBroken(const QString& reason)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The first reason stays; later ones are dropped.
    if (broken_)
        return;
    broken_ = true;
    reason_ = reason;
    qCDebug(lcServices).noquote() << "service connection broken:" << reason;
}

bool ServiceConnection::isBroken() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return broken_;
}

QString ServiceConnection::brokenReason() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return reason_;
}
