#pragma once

#include "itunes/iTunesWrapper.h"

#include <QString>
#include <QThread>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace itunestest {

// Processes events until pred holds or timeoutMs passed; answers pred().
bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

// A fake script behind iTunesWrapper::runScript that records each call. Answers come from
// `answers` by handler name (nullopt entries answer nothing); other handlers answer "".
// The handler that was there before is back when the object goes.
class RecordingScript {
public:
    struct Call {
        QString handler;
        QVariantList params;
        bool onMainThread = false;
    };

    RecordingScript();
    RecordingScript(const RecordingScript&) = delete;
    RecordingScript& operator=(const RecordingScript&) = delete;

    std::map<QString, std::optional<QVariant>> answers;
    std::vector<Call> calls;

private:
    iTunesWrapper::ScopedScriptHandler scope_;
};

// A library file in the music library's format with the given tracks (by Track ID) and
// playlists, written under <music>/iTunes.
QString writeLibraryFile(const QString& musicFolder, const std::map<qint64, QVariantMap>& tracks,
                         const QVariantList& playlists);
QVariantMap fileTrack(qint64 id, const QString& artist, const QString& album, const QString& name,
                      const QString& persistentID);

}   // namespace itunestest
