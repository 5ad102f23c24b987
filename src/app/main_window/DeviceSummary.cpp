// The device summary of the main window: the members of AppController that fill its fields and
// its capacity pie, and the summary's values of the device shown.
#include "app/main_window/AppController.h"

#include "app/views/NamedImages.h"
#include "app/views/PieView.h"
#include "devices/iPodDevice.h"
#include "settings/Helpers.h"
#include "ui_MainMenu.h"

#include <QLabel>

#include <algorithm>

// Chooses between two sets of names. They differ for an iPod touch ("itouch" for the property,
// "iPhone" for the view) and for a null or unknown device ("iphone" or "icon"); the other kinds
// share one name.
QString AppController::DeviceImageName(const iMobileDevicePtr& device, bool forProperty)
{
    if (!device)
        return forProperty ? "iphone" : "icon";
    switch (device->deviceType()) {
    case iMobileDeviceTypeDiskPod: {
        auto* pod = dynamic_cast<iPodDevice*>(device.get());
        // A disk iPod that is not an iPodDevice object gets type 0 and so ends at the general
        // "iPod" picture, like each type other than 3 and 4.
        const int type = pod ? pod->PodType() : 0;
        if (type == 4)
            return "shuffle";
        if (type == 3)
            return "nano";
        return "iPod";
    }
    case iMobileDeviceTypeiPodTouch:
        return forProperty ? "itouch" : "iPhone";
    case iMobileDeviceTypeiPhone:
        return "iPhone";
    case iMobileDeviceTypeiPad:
        return "iPad";
    default:
        return forProperty ? "iphone" : "icon";
    }
}

// Fills the fields that need no loaded content, so it can run before a load and again whenever the
// number of devices changes. A null device gives "n/a" texts and a capacity of 0.
void AppController::updateStaticDeviceInfo(const iMobileDevicePtr& device)
{
    ui_->txtDevName->setText(ValidString(device ? std::optional<QString>(device->name()) : std::nullopt));
    ui_->txtDevCapacity->setText(Helpers::CapacityString(device ? device->capacity() : 0));
    ui_->txtDevSerialNumber->setText(ValidString(device ? device->serialNumber() : std::nullopt));
    ui_->txtDevPhoneNumber->setText(ValidString(device ? device->phoneNumber() : std::nullopt));
    ui_->txtDevModelNumber->setText(ValidString(device ? device->modelNumber() : std::nullopt));
    ui_->txtDevFirmwareVersion->setText(ValidString(device ? device->firmwareVersion() : std::nullopt));

    // The free and used pie, unless the pie shows this device's content already: after a load
    // the content pie stays, so that the pie always has the slices its legend names.
    if (!device || device.get() != contentPieOf_) {
        // The pie is about to show free and used space, so it no longer counts as a content pie.
        // The pointer serves here as an identity to compare.
        contentPieOf_ = nullptr;
        PieView* pie = ui_->pieCapacity;
        pie->reset();
        const uint64_t capacity = device ? device->capacity() : 0;
        if (capacity != 0) {
            // Free space above the capacity is cut to it; otherwise the unsigned capacity -
            // freeBytes below would wrap to a huge used size.
            const uint64_t freeBytes = std::min(device->freeCapacity(), capacity);
            // With 16 GB free of 64 GB, f is 0.25: the slices take 0.25 and 0.75 of the pie, and
            // the used line states 48 GB.
            const double f = static_cast<double>(freeBytes) / static_cast<double>(capacity);
            const QColor free(Qt::green), used(Qt::red), border(Qt::lightGray);
            pie->addSection(PieSection::CreateByPercent(f, 1.0, free, border));
            pie->addSection(PieSection::CreateByPercent(1 - f, 1.0, used, border));
            pie->update();
            ui_->txTotal->setText(QString("Uses of Total %1").arg(Helpers::CapacityString(capacity)));
            ui_->txFree->setText(QString("Free (%1)").arg(Helpers::CapacityString(freeBytes)));
            ui_->txUsed->setText(QString("Used (%1)").arg(Helpers::CapacityString(capacity - freeBytes)));
            // Comes after the texts are set, because showLegend copies them into the accessible
            // names and the description.
            showLegend({{ui_->txFree, ui_->swFree, free}, {ui_->txUsed, ui_->swUsed, used}});
        } else {
            // An empty text makes showLegend hide the total line, so with no device it vanishes,
            // while a device that reports no capacity keeps a total of zero.
            ui_->txTotal->setText(device ? QString("Uses of Total %1").arg(Helpers::CapacityString(0)) : QString());
            showLegend({});
        }
    }
    ui_->ivDevice->setPixmap(NamedImages::pixmap(DeviceImageName(device, false), QSize(128, 128)));
    // Only a picture: a screen reader reads whose it is.
    ui_->ivDevice->setAccessibleName(device ? QString("Picture of %1").arg(ui_->txtDevName->text())
                                            : QString("Device picture"));
    const int n = static_cast<int>(connectedDevices_.size());
    // The plural starts at two: "0 Device Connected", "1 Device Connected", "2 Devices Connected".
    ui_->txtConnectedDevices->setText(QString("%1 Device%2 Connected").arg(n).arg(n > 1 ? "s" : ""));
}

void AppController::updateDeviceContentInfo()
{
    PieView* pie = ui_->pieCapacity;
    // Without a loader there is nothing to measure. Clearing contentPieOf_ lets the next
    // updateStaticDeviceInfo draw its own pie again.
    if (!contentsLoader_) {
        pie->reset();
        contentPieOf_ = nullptr;
        showLegend({});
        return;
    }
    uint64_t songs = 0, videos = 0;
    contentsLoader_->sizeOfSongs(&songs, &videos);
    const iMobileDevicePtr& device = contentsLoader_->myDevice();
    const uint64_t capacity = device ? device->capacity() : 0;
    // A free figure beyond the capacity is all of it, as in the free and used summary.
    const uint64_t freeBytes = device ? std::min(device->freeCapacity(), capacity) : 0;
    // Unsigned sizes throughout, taken away without wrapping: more content than the capacity
    // leaves nothing for the others.
    uint64_t others = capacity - freeBytes;
    // Each step takes away at most what is left. For a capacity of 100 with 30 free, 50 of songs
    // and 30 of videos, others goes from 70 to 20 and then to 0, where a plain subtraction would
    // wrap.
    others -= std::min(others, songs);
    others -= std::min(others, videos);
    pie->reset();
    if (capacity != 0) {
        const double C = static_cast<double>(capacity);
        // C is a double, so these are true fractions of the capacity and not integer divisions
        // that would give 0.
        const double ff = freeBytes / C, fs = songs / C, fv = videos / C;
        // The same rule as for others, in fractions: 0.3, 0.5 and 0.3 add up to 1.1, and the
        // negative rest becomes an empty slice.
        const double fo = std::max(0.0, 1 - ff - fs - fv);
        const QColor cf = Helpers::colorWithRedGreenBlueAlpha(174, 223, 80, 255);
        const QColor cs = Helpers::colorWithRedGreenBlueAlpha(103, 179, 223, 255);
        const QColor cv = Helpers::colorWithRedGreenBlueAlpha(236, 94, 244, 255);
        const QColor co = Helpers::colorWithRedGreenBlueAlpha(255, 240, 169, 255);
        // The order free, song, video, others is fixed: the legend below takes its colours from
        // sections()[0] to [3].
        pie->addSection(PieSection::CreateByPercent(ff, 1.0, cf, cf));
        pie->addSection(PieSection::CreateByPercent(fs, 1.0, cs, cs));
        pie->addSection(PieSection::CreateByPercent(fv, 1.0, cv, cv));
        pie->addSection(PieSection::CreateByPercent(fo, 1.0, co, co));
    }
    // From now on updateStaticDeviceInfo leaves the pie alone for this device, for instance when a
    // second one is attached and only the count has to change.
    contentPieOf_ = device.get();
    pie->update();
    ui_->txTotal->setText(QString("Uses of Total %1").arg(Helpers::CapacityString(capacity)));
    ui_->txFree->setText(QString("Free (%1)").arg(Helpers::CapacityString(freeBytes)));
    ui_->txSong->setText(QString("Song (%1)").arg(Helpers::CapacityString(songs)));
    ui_->txVideo->setText(QString("Video (%1)").arg(Helpers::CapacityString(videos)));
    ui_->txOthers->setText(QString("Others (%1)").arg(Helpers::CapacityString(others)));
    // The lines of the slices drawn, each in its slice's colour; none for an empty pie.
    if (capacity != 0)
        showLegend({{ui_->txFree, ui_->swFree, pie->sections()[0]->fillColor()},
                    {ui_->txSong, ui_->swSong, pie->sections()[1]->fillColor()},
                    {ui_->txVideo, ui_->swVideo, pie->sections()[2]->fillColor()},
                    {ui_->txOthers, ui_->swOthers, pie->sections()[3]->fillColor()}});
    else
        showLegend({});
}

void AppController::showLegend(const std::vector<LegendLine>& lines)
{
    // Lists all legend lines, so that those of the other kind of pie are hidden: "Used" belongs to
    // the free and used pie, while "Song", "Video" and "Others" belong to the content pie.
    const std::pair<QLabel*, PieLegendSwatch*> all[] = {{ui_->txFree, ui_->swFree},
                                                        {ui_->txSong, ui_->swSong},
                                                        {ui_->txVideo, ui_->swVideo},
                                                        {ui_->txOthers, ui_->swOthers},
                                                        {ui_->txUsed, ui_->swUsed}};
    for (const auto& [text, swatch] : all) {
        // A line is recognised by its label pointer, not by its text, so callers must pass the
        // labels of this window.
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const LegendLine& l) { return l.text == text; });
        const bool shown = line != lines.end();
        if (shown)
            swatch->setColour(line->colour, line->colour);
        text->setVisible(shown);
        swatch->setVisible(shown);
        // The swatch and the pie are only colours: a screen reader reads the lines they stand for.
        swatch->setAccessibleName(shown ? QString("Colour of %1").arg(text->text()) : QString());
    }
    // The total line has no swatch and is governed by its text alone, which callers set
    // beforehand.
    ui_->txTotal->setVisible(!ui_->txTotal->text().isEmpty());
    QStringList spoken;
    for (const LegendLine& l : lines)
        spoken << l.text->text();
    // Joins the lines in the caller's order, after the total if there is one: "Uses of Total T:
    // Free (F), Used (U)". With no lines the total stands alone, and with neither the description
    // is empty.
    QString description = spoken.join(", ");
    if (!ui_->txTotal->text().isEmpty())
        description = spoken.isEmpty() ? ui_->txTotal->text() : ui_->txTotal->text() + ": " + description;
    ui_->pieCapacity->setAccessibleName("Capacity");
    ui_->pieCapacity->setAccessibleDescription(description);
}

QPixmap AppController::DeviceImage() const
{
    // Follows the loader's device; with no loader the null device yields the property's default
    // picture name, "iphone".
    return NamedImages::pixmap(DeviceImageName(contentsLoader_ ? contentsLoader_->myDevice() : nullptr, true));
}

namespace {
// Reads one optional text from the loader's device through a pointer to the getter, so the getters
// below share the same null checks. Only a missing value becomes "n/a"; an empty one is returned
// as it is, unlike in ValidString.
QString deviceValue(const MediaLoaderPtr& loader, std::optional<QString> (iMobileDevice::*get)())
{
    if (!loader || !loader->myDevice())
        return "n/a";
    const std::optional<QString> v = (loader->myDevice().get()->*get)();
    return v ? *v : QString("n/a");
}
}   // namespace

QString AppController::DeviceName() const
{
    // Tested here because name() returns a plain string and does not fit the getter type of
    // deviceValue.
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return "n/a";
    return contentsLoader_->myDevice()->name();
}

QString AppController::DeviceSerialNumber() const { return deviceValue(contentsLoader_, &iMobileDevice::serialNumber); }
QString AppController::DeviceFirmwareVersion() const
{
    return deviceValue(contentsLoader_, &iMobileDevice::firmwareVersion);
}
QString AppController::DeviceUUID() const { return deviceValue(contentsLoader_, &iMobileDevice::uuid); }

QString AppController::DeviceOSVersion() const
{
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return "n/a";
    const auto os = contentsLoader_->myDevice()->osVersion();
    if (!os)
        return "n/a";
    // Version 1.2 with build 3C4 gives "1.2 (3C4)"; without a build the brackets stay empty.
    // Without a version the build is not shown at all.
    return QString("%1 (%2)").arg(*os, contentsLoader_->myDevice()->buildVersion().value_or(""));
}

QString AppController::DeviceCapacity() const
{
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return "n/a";
    return Helpers::CapacityString(contentsLoader_->myDevice()->capacity());
}

// The used share in percent, from 0 to 100. With 16 GB free of 64 GB, f is 0.25 and the result 75.
float AppController::DeviceCapacityUsed() const
{
    if (!contentsLoader_ || !contentsLoader_->myDevice())
        return 0;
    const uint64_t capacity = contentsLoader_->myDevice()->capacity();
    // An unknown capacity counts as nothing used and avoids a division by zero.
    if (capacity == 0)
        return 0;
    // Cutting the free space to the capacity keeps f at 1 or below, so the percentage cannot turn
    // negative.
    const uint64_t freeBytes = std::min(contentsLoader_->myDevice()->freeCapacity(), capacity);
    const float f = static_cast<float>(freeBytes) / static_cast<float>(capacity);
    return static_cast<float>((1.0 - f) * 100.0);
}
