#pragma once

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace testsupport {

// A stream that cannot tell how many bytes are left and cannot seek (a pipe, a socket), over
// the given bytes; counts the seeks asked of it.
class SequentialBytes : public QIODevice {
public:
    explicit SequentialBytes(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool seek(qint64 pos) override
    {
        ++seeks_;
        return QIODevice::seek(pos);
    }
    int seeks() const { return seeks_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, bytes_.size() - at_);
        std::memcpy(data, bytes_.constData() + at_, size_t(n));
        at_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 at_ = 0;
    int seeks_ = 0;
};

}   // namespace testsupport
