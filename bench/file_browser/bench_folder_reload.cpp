// The file browser over a folder of 30,000 files, every one of them chosen, as a file job leaves
// it at its end (an upload into the folder, a delete of part of it): the folder's column is
// listed again and the rows that were chosen are chosen again. Beside it, in the same run, the
// bare work: the folder listed again from the device and each chosen path looked up once. The
// summary prints both times, their ratio and the target, a ratio.

#include "TestEnvironment.h"
#include "app/file_browser/FileBrowserModel.h"
#include "app/file_browser/FileSystemBrowserPage.h"
#include "device_services/AMDevice.h"
#include "device_services/SimulatedFramework.h"
#include "devices/iPhoneDevice.h"
#include "file_browser/FileSystemNode.h"

#include "BenchSupport.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QItemSelectionModel>
#include <QSet>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kFiles = 30000;
// The listing from the device is most of the bare work; the reload is held to a little above it.
constexpr double kReloadTargetRatio = 1.5;
const QString kPhoneId = QStringLiteral("benchphone");
const QString kFolder = QStringLiteral("/Big");

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void settle(int ms = 20)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A simulated iPhone whose media area holds the folder of files, and the page showing that
// folder's column with every row chosen.
struct Browser {
    testsupport::TempFolders folders;
    std::shared_ptr<SimulatedFramework> sim = std::make_shared<SimulatedFramework>();
    std::shared_ptr<AMDevice> handle;
    iPhoneDevicePtr device = std::make_shared<iPhoneDevice>();
    QAction newFolder{"New Folder"}, download{"Download"}, upload{"Upload"}, remove{"Delete"};
    std::unique_ptr<FileSystemBrowserPage> page;
    QPersistentModelIndex folder;

    Browser()
    {
        sim->addDevice(kPhoneId, {{"DeviceName", "Pocket"}, {"ProductType", "iPhone10,3"}, {"ProductVersion", "9.0"}});
        const QString media = sim->mediaFolder(kPhoneId);
        QDir().mkpath(media + kFolder);
        for (int i = 0; i < kFiles; ++i) {
            QFile f(media + kFolder + QString("/IMG_%1.DAT").arg(i, 5, 10, QChar('0')));
            if (!f.open(QIODevice::WriteOnly)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
                std::exit(1);
            }
        }
        handle = AMDevice::deviceFrom(sim, sim->attachDevice(kPhoneId));
        if (!handle || !device->createWithDevice(handle, true) || !device->connect(false)) {
            std::fprintf(stderr, "the simulated device did not attach\n");
            std::exit(1);
        }
        page = std::make_unique<FileSystemBrowserPage>(nullptr, std::chrono::milliseconds(0));
        page->setToolbarItems({&newFolder, &download, &upload, &remove});
        page->setup();
        page->resize(900, 420);
        page->show();
        page->showRoot(FileSystemNode::fileSystemRootNodeWithMobileDevice(device));
        settle();
        FileBrowserModel* model = page->model();
        model->rowCount({});
        folder = model->indexOfPath({}, kFolder);
        page->fsBrowser()->setCurrentIndex(folder);
        settle();
        chooseAll();
    }
    FileSystemNodePtr folderNode() const { return page->model()->nodeForIndex(folder); }
    void chooseAll()
    {
        FileBrowserModel* model = page->model();
        const int rows = model->rowCount(folder);
        QItemSelectionModel* sm = page->fsBrowser()->selectionModel();
        sm->setCurrentIndex(model->index(0, 0, folder), QItemSelectionModel::NoUpdate);
        sm->select(QItemSelection(model->index(0, 0, folder), model->index(rows - 1, 0, folder)),
                   QItemSelectionModel::ClearAndSelect);
        settle();
    }
};

std::unique_ptr<Browser>& browserSlot()
{
    static std::unique_ptr<Browser> browser;
    return browser;
}

Browser& browser()
{
    if (!browserSlot())
        browserSlot() = std::make_unique<Browser>();
    return *browserSlot();
}

// What a job's end does: the folder's listing is dropped, and the column above and its own are
// listed again keeping what was chosen.
void oursReload(benchmark::State& state)
{
    Browser& b = browser();
    int chosen = 0;
    for (auto _ : state) {
        b.chooseAll();
        const auto start = Clock::now();
        b.folderNode()->refreshChildren();
        b.page->reloadColumn(0);
        b.page->reloadColumn(b.page->lastColumn());
        state.SetIterationTime(secondsSince(start));
        chosen = static_cast<int>(b.page->selection().rows.size());
    }
    if (chosen != kFiles)
        state.SkipWithError("the reload did not keep every file chosen");
}

// The same folder listed again from the device and every chosen path looked up once.
void bareReload(benchmark::State& state)
{
    Browser& b = browser();
    int found = 0;
    for (auto _ : state) {
        b.chooseAll();
        QSet<QString> chosen;
        for (const FileSystemNodePtr& node : b.page->selection().rows)
            chosen.insert(node->fullPath());
        const auto start = Clock::now();
        const FileSystemNodePtr node = b.folderNode();
        node->refreshChildren();
        found = 0;
        for (const FileSystemNodePtr& child : node->children().value_or(FileSystemNodeList()))
            found += chosen.contains(child->fullPath()) ? 1 : 0;
        state.SetIterationTime(secondsSince(start));
    }
    if (found != kFiles)
        state.SkipWithError("the listing did not give back every chosen file");
}

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (standing_.stands(run, run.run_name.function_name))
                ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto mine = ms_.find("ours/reload");
        const auto bare = ms_.find("bare/reload");
        if (mine == ms_.end() || bare == ms_.end() || bare->second <= 0)
            return;
        std::printf("\nFolder of %d files, all chosen: ours beside the bare work (ms per operation)\n", kFiles);
        const double ratio = mine->second / bare->second;
        std::printf("  %-22s %9s %9s %7s %7s\n", "", "ours", "bare", "ratio", "target");
        std::printf("  %-22s %9.2f %9.2f %6.1fx %6.1fx  %s\n", "reload keeping choice", mine->second, bare->second,
                    ratio, kReloadTargetRatio, ratio <= kReloadTargetRatio ? "met" : "NOT MET");
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> ms_;
    StandingRuns standing_;
};

}   // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    browser();
    benchmark::RegisterBenchmark("ours/reload", oursReload)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("bare/reload", bareReload)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    browserSlot().reset();
    return 0;
}
