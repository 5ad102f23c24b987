/*
 * Reads, changes and watches the volume and mute of PulseAudio sinks through a property interface
 * keyed by object ids. A call takes the loop's lock, makes sure a connection is ready, starts an
 * asynchronous request and waits until a callback on the loop's thread has filled in a query on
 * the caller's stack. Changes go the other way: a subscription event asks for the sink's new
 * state, which is compared with the last one seen before listeners are told. Methods ending in
 * Locked expect the lock to be held, and those that wait give it up meanwhile.
 */
#include "player/AudioHardware.h"

#include "player/Log.h"

#include <QByteArray>

#include <pulse/pulseaudio.h>

#include <cmath>
#include <map>

namespace {

// Device ids are sink indexes moved past 0 ("no device") and 1 (the system object).
constexpr uint32_t kSinkIdOffset = 2;

// A copy of the fields used from libpulse's sink record, which is valid only during the callback
// that delivers it.
struct SinkState {
    uint32_t index = PA_INVALID_INDEX;
    pa_cvolume volume{};
    bool mute = false;
};

// The default sink of a PulseAudio server over libpulse's threaded main loop. Calls from the
// application block on the loop until the server has answered; change reports arrive on the
// loop's own thread. The connection is made on first use and made again after it was lost.
class PulseAudioHardware : public AudioHardware {
public:
    // Only the loop is started here. If that fails, loop_ stays null and the calls report failure
    // through Locker instead of touching the loop.
    explicit PulseAudioHardware(const QString& server) : server_(server.toUtf8())
    {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    ~PulseAudioHardware() override
    {
        if (!loop_)
            return;
        // The context must be dropped under the lock while the loop still exists. The lock is
        // given up before the stop, which waits for the loop's thread to end; that thread needs
        // the lock to get there.
        pa_threaded_mainloop_lock(loop_);
        dropContextLocked();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    bool hasProperty(AudioObjectID object, AudioProperty property) override
    {
        Locker l(loop_);
        if (!l || !connectedLocked())
            return false;
        if (object == kAudioSystemObject)
            return property == AudioProperty::DefaultOutputDevice;
        if (property == AudioProperty::DefaultOutputDevice)
            return false;
        // Volume and mute need no separate check: a sink that exists has both.
        return sinkByIdLocked(object).has_value();
    }

    std::optional<uint32_t> getUInt32(AudioObjectID object, AudioProperty property) override
    {
        Locker l(loop_);
        if (!l || !connectedLocked())
            return std::nullopt;
        if (object == kAudioSystemObject) {
            if (property != AudioProperty::DefaultOutputDevice)
                return std::nullopt;
            const std::optional<QByteArray> name = defaultSinkNameLocked();
            // An empty name is the server's answer that it has no default sink.
            if (!name || name->isEmpty())
                return std::nullopt;
            const std::optional<SinkState> sink = sinkByNameLocked(*name);
            // The id must not wrap round to a reserved one. Sink 0 becomes id 2, and the highest
            // index accepted, 0xFFFFFFFD, becomes 0xFFFFFFFF.
            if (!sink || sink->index > PA_INVALID_INDEX - kSinkIdOffset)
                return std::nullopt;
            return sink->index + kSinkIdOffset;
        }
        if (property != AudioProperty::Mute)
            return std::nullopt;
        const std::optional<SinkState> sink = sinkByIdLocked(object);
        if (!sink)
            return std::nullopt;
        return sink->mute ? 1u : 0u;
    }

    std::optional<float> getFloat32(AudioObjectID object, AudioProperty property) override
    {
        Locker l(loop_);
        if (!l || !connectedLocked() || object == kAudioSystemObject || property != AudioProperty::VirtualMasterVolume)
            return std::nullopt;
        const std::optional<SinkState> sink = sinkByIdLocked(object);
        if (!sink)
            return std::nullopt;
        // The loudest channel stands for the sink. PA_VOLUME_NORM is 65536, so a raw 32768 gives
        // 0.5; an amplified sink gives more than 1.0.
        return static_cast<float>(static_cast<double>(pa_cvolume_max(&sink->volume)) / PA_VOLUME_NORM);
    }

    bool setUInt32(AudioObjectID object, AudioProperty property, uint32_t value) override
    {
        Locker l(loop_);
        if (!l || !connectedLocked() || object == kAudioSystemObject || property != AudioProperty::Mute)
            return false;
        const std::optional<SinkState> sink = sinkByIdLocked(object);
        if (!sink)
            return false;
        Result r{loop_};
        // Two things must hold: the operation ran to its end, and the server reported success. A
        // finished request can still have been refused.
        return waitLocked(pa_context_set_sink_mute_by_index(ctx_, sink->index, value != 0 ? 1 : 0, onSuccess, &r)) &&
               r.ok;
    }

    bool setFloat32(AudioObjectID object, AudioProperty property, float value) override
    {
        Locker l(loop_);
        if (!l || !connectedLocked() || object == kAudioSystemObject || property != AudioProperty::VirtualMasterVolume)
            return false;
        if (std::isnan(value) || value < 0.0f)
            return false;
        // The current volume is read first because the new one is made by scaling it, which keeps
        // the balance between the channels.
        std::optional<SinkState> sink = sinkByIdLocked(object);
        if (!sink || sink->volume.channels == 0)
            return false;
        // The value sets the loudest channel and the others follow in proportion: for 0.5,
        // channels at 65536 and 32768 become 32768 and 16384. The cap keeps very large and
        // infinite values within what the cast can hold.
        const double raw = std::round(static_cast<double>(value) * PA_VOLUME_NORM);
        pa_cvolume_scale(&sink->volume, static_cast<pa_volume_t>(std::min(raw, static_cast<double>(PA_VOLUME_MAX))));
        Result r{loop_};
        return waitLocked(pa_context_set_sink_volume_by_index(ctx_, sink->index, &sink->volume, onSuccess, &r)) && r.ok;
    }

    // The return value tells whether the object has the property at all; the answer itself goes to
    // settable, which may be null and is left alone on failure.
    bool isPropertySettable(AudioObjectID object, AudioProperty property, bool* settable) override
    {
        Locker l(loop_);
        if (!l || !connectedLocked())
            return false;
        bool answer = false;
        if (object == kAudioSystemObject) {
            answer = false;   // the default sink is the user's choice, not ours
        } else {
            if (property == AudioProperty::DefaultOutputDevice || !sinkByIdLocked(object))
                return false;
            answer = true;   // every sink has (at least software) volume and mute
        }
        if (settable)
            *settable = answer;
        return true;
    }

    bool addPropertyListener(AudioObjectID object, AudioProperty property, AudioPropertyListener listener) override
    {
        Locker l(loop_);
        if (!l || !listener || !connectedLocked() || object == kAudioSystemObject ||
            property == AudioProperty::DefaultOutputDevice)
            return false;
        const std::optional<SinkState> sink = sinkByIdLocked(object);
        if (!sink)
            return false;
        // Subscribing comes before the entry is made, so a failure leaves no listener behind. It
        // also waits, and so gives up the lock; a reference into listeners_ is therefore taken
        // only afterwards.
        if (!subscribedLocked())
            return false;
        // A sink has one slot for each property, so a second listener for the same property
        // replaces the first.
        Listened& entry = listeners_[sink->index];
        // This is the state that onChangedSink compares the next report with.
        entry.last = *sink;
        (property == AudioProperty::Mute ? entry.mute : entry.volume) = std::move(listener);
        return true;
    }

    bool removePropertyListener(AudioObjectID object, AudioProperty property) override
    {
        // No connection is needed, so a listener can be removed after the server has gone.
        // Listeners run with the lock held, so once another thread gets past this point none is in
        // the middle of a call.
        Locker l(loop_);
        if (!l || object < kSinkIdOffset)
            return false;
        auto it = listeners_.find(object - kSinkIdOffset);
        if (it == listeners_.end())
            return false;
        AudioPropertyListener& slot = property == AudioProperty::Mute ? it->second.mute : it->second.volume;
        if (!slot)
            return false;
        slot = nullptr;
        // An entry without listeners is dropped, which makes onSubscription ignore the sink. The
        // subscription itself stays.
        if (!it->second.mute && !it->second.volume)
            listeners_.erase(it);
        return true;
    }

private:
    // The listeners of one sink, either of which may be empty, with the state they were last told
    // about or started from.
    struct Listened {
        AudioPropertyListener volume;
        AudioPropertyListener mute;
        SinkState last;
    };

    // Holds the loop's lock for a scope. It accepts a null loop, so callers must test it before
    // they use the connection.
    struct Locker {
        explicit Locker(pa_threaded_mainloop* loop) : loop_(loop)
        {
            if (loop_)
                pa_threaded_mainloop_lock(loop_);
        }
        ~Locker()
        {
            if (loop_)
                pa_threaded_mainloop_unlock(loop_);
        }
        explicit operator bool() const { return loop_ != nullptr; }
        pa_threaded_mainloop* loop_;
    };

    // Carries an answer from a callback to the waiting thread. A callback gets a single data
    // pointer, so the loop to signal travels along. The object is on the waiter's stack and must
    // outlive the operation.
    struct Result {
        pa_threaded_mainloop* loop;
        bool ok = false;
    };

    struct SinkQuery {
        pa_threaded_mainloop* loop;
        std::optional<SinkState> sink;
    };

    // No value means the server did not answer; an empty name means it answered without a default
    // sink.
    struct ServerQuery {
        pa_threaded_mainloop* loop;
        std::optional<QByteArray> defaultSink;
    };

    // Wakes connectedLocked, which then reads the new state for itself.
    static void onContextState(pa_context*, void* data)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
    }

    static void onOperationState(pa_operation*, void* data)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
    }

    static void onSuccess(pa_context*, int success, void* data)
    {
        auto* r = static_cast<Result*>(data);
        r->ok = success != 0;
        pa_threaded_mainloop_signal(r->loop, 0);
    }

    // libpulse calls this for the sink found and once more with eol set to mark the end, or with a
    // negative eol on an error. A sink that does not exist thus leaves the query empty.
    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        auto* q = static_cast<SinkQuery*>(data);
        if (eol == 0 && info && !q->sink) {
            SinkState s;
            s.index = info->index;
            s.volume = info->volume;
            s.mute = info->mute != 0;
            q->sink = s;
        }
        pa_threaded_mainloop_signal(q->loop, 0);
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* data)
    {
        auto* q = static_cast<ServerQuery*>(data);
        if (info)
            q->defaultSink = QByteArray(info->default_sink_name ? info->default_sink_name : "");
        pa_threaded_mainloop_signal(q->loop, 0);
    }

    // Runs on the loop's thread with the loop locked.
    static void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* data)
    {
        auto* self = static_cast<PulseAudioHardware*>(data);
        // The event packs the kind of object and the kind of change into one number, so each part
        // is masked out before it is compared.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
            (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
        if (self->listeners_.find(index) == self->listeners_.end())
            return;
        // The loop's own thread must not wait for an answer, so the state is delivered to
        // onChangedSink later. Dropping the reference does not cancel the request.
        if (pa_operation* op = pa_context_get_sink_info_by_index(c, index, onChangedSink, self))
            pa_operation_unref(op);
    }

    // Runs on the loop's thread with the loop locked: compares with what was seen last and tells
    // the listener of each property that changed.
    static void onChangedSink(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        if (eol != 0 || !info)
            return;
        auto* self = static_cast<PulseAudioHardware*>(data);
        // Looked up again because the listener may have been removed between the request and its
        // answer.
        auto it = self->listeners_.find(info->index);
        if (it == self->listeners_.end())
            return;
        Listened& entry = it->second;
        // Only the loudest channel counts, as in getFloat32: going from 65536 and 65536 to 65536
        // and 32768 is a change of balance and is not reported.
        const bool volumeChanged = pa_cvolume_max(&info->volume) != pa_cvolume_max(&entry.last.volume);
        const bool muteChanged = (info->mute != 0) != entry.last.mute;
        // The new state is stored before the listeners are called, since an entry may be gone once
        // they have run.
        entry.last.volume = info->volume;
        entry.last.mute = info->mute != 0;
        const AudioObjectID id = info->index + kSinkIdOffset;
        // Copies: a listener may not outlive its removal, but it may remove itself.
        const AudioPropertyListener onVolume = volumeChanged ? entry.volume : nullptr;
        const AudioPropertyListener onMute = muteChanged ? entry.mute : nullptr;
        if (onVolume)
            onVolume(id, {AudioProperty::VirtualMasterVolume});
        if (onMute)
            onMute(id, {AudioProperty::Mute});
    }

    void dropContextLocked()
    {
        if (!ctx_)
            return;
        // The callbacks are detached first so that disconnecting does not call back into this
        // object. listeners_ is kept, for connectedLocked to follow again on the next connection.
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
        subscribed_ = false;
    }

    bool connectedLocked()
    {
        if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY)
            return true;
        // A context that has failed or ended cannot be connected again, so a new one is made.
        dropContextLocked();
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tavrel");
        if (!ctx_) {
            qCDebug(lcPlayer, "cannot make a sound server context");
            return false;
        }
        pa_context_set_state_callback(ctx_, onContextState, loop_);
        // The error text is read from the context, so it has to be logged before the context is
        // dropped.
        const auto failed = [this] {
            qCDebug(lcPlayer, "cannot connect to the sound server %s: %s",
                    server_.isEmpty() ? "(the default one)" : server_.constData(), pa_strerror(pa_context_errno(ctx_)));
            dropContextLocked();
            return false;
        };
        // With this flag libpulse does not start a server when none is running.
        if (pa_context_connect(ctx_, server_.isEmpty() ? nullptr : server_.constData(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            return failed();
        // The state is tested before each wait and again after it, because a signal meant for
        // another waiter also ends the wait. The lock is held between test and wait, so no change
        // slips in between.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(ctx_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                return failed();
            pa_threaded_mainloop_wait(loop_);
        }
        // Listeners of a lost connection are followed again on the new one.
        if (!listeners_.empty())
            subscribedLocked();
        return true;
    }

    bool subscribedLocked()
    {
        if (subscribed_)
            return true;
        // The callback is set before the request so that the first events already find it. If the
        // request fails, subscribed_ stays false and the next listener added tries again.
        pa_context_set_subscribe_callback(ctx_, onSubscription, this);
        Result r{loop_};
        subscribed_ = waitLocked(pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK, onSuccess, &r)) && r.ok;
        return subscribed_;
    }

    // Waits until the operation has ended; true when it ran to its end.
    bool waitLocked(pa_operation* op)
    {
        // libpulse returns no operation when it cannot even send the request, for instance on a
        // lost connection.
        if (!op) {
            qCDebug(lcPlayer, "the sound server refused a request: %s", pa_strerror(pa_context_errno(ctx_)));
            return false;
        }
        pa_operation_set_state_callback(op, onOperationState, loop_);
        // Waiting gives up the lock so that the loop can work. A lost connection cancels the
        // operation, which ends this loop too and makes the result false.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
        return done;
    }

    std::optional<QByteArray> defaultSinkNameLocked()
    {
        ServerQuery q{loop_, std::nullopt};
        if (!waitLocked(pa_context_get_server_info(ctx_, onServerInfo, &q)))
            return std::nullopt;
        return q.defaultSink;
    }

    std::optional<SinkState> sinkByNameLocked(const QByteArray& name)
    {
        SinkQuery q{loop_, std::nullopt};
        if (!waitLocked(pa_context_get_sink_info_by_name(ctx_, name.constData(), onSinkInfo, &q)))
            return std::nullopt;
        return q.sink;
    }

    std::optional<SinkState> sinkByIdLocked(AudioObjectID id)
    {
        // Ids 0 and 1 name no sink, and subtracting the offset would wrap. Id 7 asks for sink 5.
        if (id < kSinkIdOffset)
            return std::nullopt;
        SinkQuery q{loop_, std::nullopt};
        if (!waitLocked(pa_context_get_sink_info_by_index(ctx_, id - kSinkIdOffset, onSinkInfo, &q)))
            return std::nullopt;
        return q.sink;
    }

    // Kept as UTF-8 for libpulse; when empty, the library picks its default server.
    QByteArray server_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    // Belongs to ctx_ and is cleared with it, since a new context starts without a subscription.
    bool subscribed_ = false;
    std::map<uint32_t, Listened> listeners_;   // by sink index; guarded by the loop's lock
};

}   // namespace

// An object is returned even when no server can be reached. Its calls then give false or no value,
// and those that need the server try to connect again each time.
std::shared_ptr<AudioHardware> pulseAudioHardware(const QString& server)
{
    return std::make_shared<PulseAudioHardware>(server);
}
