// The tracks table of a 50,000-track device library in the main window, as the user works it:
// a click on a column's header (each column), one keystroke in the search field, the
// select-all button, the select-inverse button twice from one selected row. Beside each, in the
// same run, the bare work: std::stable_sort of the same values by the same key, a plain
// substring scan over the same texts, a select-all and the two selections over a plain table
// model. The summary prints both times, their ratio and the target, an absolute time.

#include "TestEnvironment.h"
#include "app/main_window/MainWindow.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksPage.h"
#include "app/main_window/TracksTableModel.h"
#include "media_library/MediaLoader.h"
#include "media_library/TrackKeys.h"
#include "platform/Folders.h"
#include "platform/NotificationCenter.h"

#include "BenchSupport.h"
#include "FolderDevice.h"
#include "GeneratedLibraries.h"
#include "OutlineLookup.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kTracks = 50000;
constexpr double kSortTargetMs = 100;
constexpr double kKeystrokeTargetMs = 50;
constexpr double kSelectAllTargetMs = 50;
constexpr double kSelectInverseTargetMs = 100;   // two selections, each held to select all's 50 ms

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Lets the main thread deliver what is queued (the table's layout and paint among it).
void settle(int ms = 20)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The texts typed into the search field, one keystroke each, clearing the field between words.
const QStringList& keystrokes()
{
    static const QStringList texts = [] {
        QStringList out;
        for (const QString& word : {QString("title number 4217"), QString("Artist 61"), QString("album TITLE 3")}) {
            for (int n = 1; n <= word.size(); ++n)
                out << word.left(n);
            out << "";
        }
        return out;
    }();
    return texts;
}

// The main window showing the "Library" of a generated 50,000-track device.
class Window {
public:
    Window()
    {
        auto device = testsupport::FolderDevice::create(temp_.root() + "/pod");
        device->controlFolder = "iPod_Control";
        const QString path = device->localPath("/iPod_Control/iTunes/iTunesDB");
        QDir().mkpath(QFileInfo(path).path());
        benchlibraries::writeITunesDB(path, kTracks, 10);
        loader_ = std::make_shared<MediaLoader>(device);
        QEventLoop loop;
        auto& center = platform::NotificationCenter::defaultCenter();
        const auto observer =
            center.addObserver("msgFinishLoadingContents", [&](const platform::Notification&) { loop.quit(); });
        loader_->load(false);
        loop.exec();
        center.removeObserver(observer);

        window_ = std::make_unique<MainWindow>();
        tracks_ = std::make_unique<TracksController>(window_.get(), window_->ui());
        tracks_->awakeFromNib();
        window_->resize(1000, 640);
        window_->show();
        center.post("msgReloadMediaTracks", loader_);
        const QModelIndex library = testsupport::outlineIndex(tracks_->outlineModel(), "Library");
        tracks_->olPlaylist()->selectionModel()->select(library, QItemSelectionModel::ClearAndSelect);
        tracks_->olPlaylist()->setCurrentIndex(library);
        settle(100);
        if (tracks_->tracksModel()->rowCount() != kTracks)
            std::fprintf(stderr, "the table shows %d rows, not %d\n", tracks_->tracksModel()->rowCount(), kTracks);
    }

    TracksController& tracks() { return *tracks_; }
    QHeaderView* header() { return tracks_->tbTracks()->horizontalHeader(); }

    // The rows of the playlist again, unsorted and unselected, then sorted by another column
    // than the one about to be timed, so that each timed sort starts from a mixed order.
    void mixRows(int timedColumn)
    {
        tracks_->searchField()->setText("");
        tracks_->refreshTracksToDisplay();
        const int mixer = tracks_->tracksModel()->columnOf(TrackKeys::Size);
        header()->setSortIndicator(timedColumn == mixer ? tracks_->tracksModel()->columnOf(TrackKeys::Title) : mixer,
                                   Qt::DescendingOrder);
        QCoreApplication::processEvents();
    }

private:
    // A home of its own below a temporary folder, the process's folders while it lives.
    testsupport::TempFolders temp_;
    MediaLoaderPtr loader_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TracksController> tracks_;
};

// Made at the first use; closed, with its folders and their 50 MB device, before the
// application object goes.
std::unique_ptr<Window>& windowSlot()
{
    static std::unique_ptr<Window> w;
    return w;
}

Window& window()
{
    std::unique_ptr<Window>& w = windowSlot();
    if (!w)
        w = std::make_unique<Window>();
    return *w;
}

// ---- sorting ----

void oursSort(benchmark::State& state, int column)
{
    Window& w = window();
    for (auto _ : state) {
        w.mixRows(column);
        const auto start = Clock::now();
        w.header()->setSortIndicator(column, Qt::AscendingOrder);
        QCoreApplication::processEvents();
        state.SetIterationTime(secondsSince(start));
    }
    // A click that left the rows as they were would be timed doing nothing.
    const TrackColumn c = w.tracks().tracksModel()->columns()[static_cast<size_t>(column)];
    const TrackList& rows = w.tracks().tracksModel()->tracks();
    bool sorted = rows.size() == static_cast<size_t>(kTracks);
    for (size_t i = 1; sorted && i < rows.size(); ++i)
        sorted = c.kind == TrackColumn::Number
                     ? rows[i - 1]->intValue(c.identifier) <= rows[i]->intValue(c.identifier)
                     : QString::compare(rows[i - 1]->stringValue(c.identifier), rows[i]->stringValue(c.identifier),
                                        Qt::CaseInsensitive) <= 0;
    if (!sorted)
        state.SkipWithError("the click did not sort every row by the column");
}

// The values of a column in the rows' mixed order, sorted by the same key as the table's.
void bareSort(benchmark::State& state, int column)
{
    Window& w = window();
    w.mixRows(column);
    const TrackColumn c = w.tracks().tracksModel()->columns()[static_cast<size_t>(column)];
    const TrackList& rows = w.tracks().tracksModel()->tracks();
    if (c.kind == TrackColumn::Number) {
        std::vector<qint64> values;
        for (const auto& t : rows)
            values.push_back(t->intValue(c.identifier));
        for (auto _ : state) {
            std::vector<qint64> v = values;
            const auto start = Clock::now();
            std::stable_sort(v.begin(), v.end());
            state.SetIterationTime(secondsSince(start));
            benchmark::DoNotOptimize(v.data());
        }
    } else {
        std::vector<QString> values;
        for (const auto& t : rows)
            values.push_back(t->stringValue(c.identifier));
        for (auto _ : state) {
            std::vector<QString> v = values;
            const auto start = Clock::now();
            std::stable_sort(v.begin(), v.end(), [](const QString& a, const QString& b) {
                const int x = QString::compare(a, b, Qt::CaseInsensitive);
                return x != 0 ? x < 0 : QString::compare(a, b, Qt::CaseSensitive) < 0;
            });
            state.SetIterationTime(secondsSince(start));
            benchmark::DoNotOptimize(v.data());
        }
    }
}

// ---- search ----

// The title, artist and album of each row, lowered: the texts a keystroke searches.
struct SearchedTexts {
    QString title, artist, album;
};

std::vector<SearchedTexts> searchedTexts(const TrackList& tracks)
{
    std::vector<SearchedTexts> texts;
    for (const auto& t : tracks)
        texts.push_back({t->stringValue(TrackKeys::Title).toLower(), t->stringValue(TrackKeys::Artist).toLower(),
                         t->stringValue(TrackKeys::Album).toLower()});
    return texts;
}

// The rows whose title, artist or album holds the typed text, trimmed and lowered.
std::vector<int> rowsMatching(const std::vector<SearchedTexts>& texts, const QString& typed)
{
    const QString keywords = typed.trimmed().toLower();
    std::vector<int> shown;
    for (size_t i = 0; i < texts.size(); ++i)
        if (keywords.isEmpty() || texts[i].title.contains(keywords) || texts[i].artist.contains(keywords) ||
            texts[i].album.contains(keywords))
            shown.push_back(static_cast<int>(i));
    return shown;
}

void oursKeystroke(benchmark::State& state)
{
    Window& w = window();
    w.tracks().searchField()->setText("");
    w.tracks().refreshTracksToDisplay();
    QCoreApplication::processEvents();
    const std::vector<SearchedTexts> all = searchedTexts(w.tracks().tracksModel()->tracks());
    const QStringList& texts = keystrokes();
    double worst = 0;
    int next = 0;
    bool filtered = all.size() == static_cast<size_t>(kTracks);
    for (auto _ : state) {
        const QString& text = texts[next++ % texts.size()];
        const auto start = Clock::now();
        w.tracks().searchField()->setText(text);
        QCoreApplication::processEvents();
        const double s = secondsSince(start);
        worst = std::max(worst, s);
        state.SetIterationTime(s);
        // A keystroke that left the rows unfiltered, or filtered them wrongly, is no search.
        state.PauseTiming();
        filtered = filtered && w.tracks().tracksModel()->rowCount() == static_cast<int>(rowsMatching(all, text).size());
        state.ResumeTiming();
    }
    if (!filtered)
        state.SkipWithError("a keystroke did not show the rows that hold the text");
    state.counters["worst_ms"] = worst * 1000;
    w.tracks().searchField()->setText("");
}

// The rows whose title, artist or album holds the keywords, over texts folded beforehand.
void bareKeystroke(benchmark::State& state)
{
    Window& w = window();
    w.tracks().searchField()->setText("");
    w.tracks().refreshTracksToDisplay();
    const std::vector<SearchedTexts> texts = searchedTexts(w.tracks().tracksModel()->tracks());
    const QStringList& typed = keystrokes();
    double worst = 0;
    int next = 0;
    for (auto _ : state) {
        const QString& text = typed[next++ % typed.size()];
        const auto start = Clock::now();
        const std::vector<int> shown = rowsMatching(texts, text);
        benchmark::DoNotOptimize(shown.data());
        const double s = secondsSince(start);
        worst = std::max(worst, s);
        state.SetIterationTime(s);
    }
    state.counters["worst_ms"] = worst * 1000;
}

// ---- select all ----

void oursSelectAll(benchmark::State& state)
{
    Window& w = window();
    w.tracks().searchField()->setText("");
    w.tracks().refreshTracksToDisplay();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        w.tracks().tbTracks()->clearSelection();
        QCoreApplication::processEvents();
        const auto start = Clock::now();
        w.tracks().tracksPage()->btnSelectAll()->click();
        QCoreApplication::processEvents();
        state.SetIterationTime(secondsSince(start));
    }
    if (w.tracks().tbTracks()->selectionModel()->selectedRows().size() != kTracks)
        state.SkipWithError("select-all did not select every row");
}

// A table of as many rows and columns that holds nothing.
class PlainModel : public QAbstractTableModel {
public:
    PlainModel(int rows, int columns) : rows_(rows), columns_(columns) {}
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : rows_; }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }
    QVariant data(const QModelIndex&, int) const override { return {}; }

private:
    int rows_, columns_;
};

// One selection of every row and the count of rows it holds for a status line.
void bareSelectAll(benchmark::State& state)
{
    PlainModel model(kTracks, static_cast<int>(TracksTableModel::defaultColumns().size()));
    QItemSelectionModel selection(&model);
    QLabel status;
    for (auto _ : state) {
        selection.clear();
        const auto start = Clock::now();
        selection.select(QItemSelection(model.index(0, 0), model.index(model.rowCount() - 1, model.columnCount() - 1)),
                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        int rows = 0;
        for (const QItemSelectionRange& r : selection.selection())
            rows += r.height();
        status.setText(QString("%1 Items selected").arg(rows));
        state.SetIterationTime(secondsSince(start));
    }
}

// ---- select inverse ----

// The rows picked before an inverse: the middle one, or every nth row, each as a range of its
// own (as clicks with Ctrl held make them).
std::vector<int> pickedRows(int every)
{
    if (every <= 0)
        return {kTracks / 2};
    std::vector<int> rows;
    for (int r = 0; r < kTracks; r += every)
        rows.push_back(r);
    return rows;
}

QItemSelection selectionOf(const QAbstractItemModel& model, const std::vector<int>& rows)
{
    QItemSelection selection;
    const int last = model.columnCount() - 1;
    for (int r : rows)
        selection.select(model.index(r, 0), model.index(r, last));
    return selection;
}

// The rows picked, then the inverse twice: every other row, then the picked ones again.
void oursSelectInverseOf(benchmark::State& state, int every)
{
    Window& w = window();
    w.tracks().searchField()->setText("");
    w.tracks().refreshTracksToDisplay();
    QCoreApplication::processEvents();
    QTableView* table = w.tracks().tbTracks();
    const std::vector<int> picked = pickedRows(every);
    const QItemSelection pickedSelection = selectionOf(*table->model(), picked);
    for (auto _ : state) {
        table->selectionModel()->select(pickedSelection, QItemSelectionModel::ClearAndSelect);
        QCoreApplication::processEvents();
        const auto start = Clock::now();
        w.tracks().tracksPage()->btnSelectInverse()->click();
        QCoreApplication::processEvents();
        w.tracks().tracksPage()->btnSelectInverse()->click();
        QCoreApplication::processEvents();
        state.SetIterationTime(secondsSince(start));
    }
    if (table->selectionModel()->selectedRows().size() != static_cast<qsizetype>(picked.size()))
        state.SkipWithError("two inverses did not give back the rows picked");
}

// The same two selections over a plain table model, each made as the ranges it holds.
void bareSelectInverseOf(benchmark::State& state, int every)
{
    PlainModel model(kTracks, static_cast<int>(TracksTableModel::defaultColumns().size()));
    QItemSelectionModel selection(&model);
    const int last = model.columnCount() - 1;
    const std::vector<int> picked = pickedRows(every);
    const QItemSelection pickedSelection = selectionOf(model, picked);
    for (auto _ : state) {
        selection.select(pickedSelection, QItemSelectionModel::ClearAndSelect);
        const auto start = Clock::now();
        QItemSelection others;
        int from = 0;
        for (int r : picked) {
            if (r > from)
                others.select(model.index(from, 0), model.index(r - 1, last));
            from = r + 1;
        }
        if (from < kTracks)
            others.select(model.index(from, 0), model.index(kTracks - 1, last));
        selection.select(others, QItemSelectionModel::ClearAndSelect);
        selection.select(pickedSelection, QItemSelectionModel::ClearAndSelect);
        state.SetIterationTime(secondsSince(start));
    }
}

// One row; and 500 rows picked one by one, every hundredth.
constexpr int kScatteredEvery = kTracks / 500;
void oursSelectInverse(benchmark::State& state) { oursSelectInverseOf(state, 0); }
void bareSelectInverse(benchmark::State& state) { bareSelectInverseOf(state, 0); }
void oursSelectInverseScattered(benchmark::State& state) { oursSelectInverseOf(state, kScatteredEvery); }
void bareSelectInverseScattered(benchmark::State& state) { bareSelectInverseOf(state, kScatteredEvery); }

// ---- the summary ----

// The console table, then each of ours beside its bare work: the time per operation (the median
// with --benchmark_repetitions), the ratio, and the target.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Line {
        std::string label, ours, bare;
        double targetMs;
    };
    explicit SummaryReporter(std::vector<Line> lines) : lines_(std::move(lines)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            if (!standing_.stands(run, name))
                continue;
            // Real time per iteration, in milliseconds whatever the unit shown.
            ms_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1000;
            const auto worst = run.counters.find("worst_ms");
            if (worst != run.counters.end())
                worst_[name] = worst->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nTracks table of %d rows: ours beside the bare work (ms per operation)\n", kTracks);
        std::printf("  %-22s %9s %9s %7s %9s\n", "", "ours", "bare", "ratio", "target");
        for (const Line& line : lines_) {
            const auto mine = ms_.find(line.ours);
            const auto bare = ms_.find(line.bare);
            if (mine == ms_.end() || bare == ms_.end() || bare->second <= 0)
                continue;
            std::printf("  %-22s %9.2f %9.2f %6.1fx %7.0f ms  %s\n", line.label.c_str(), mine->second, bare->second,
                        mine->second / bare->second, line.targetMs, mine->second <= line.targetMs ? "met" : "NOT MET");
            if (const auto w = worst_.find(line.ours); w != worst_.end())
                std::printf("  %-22s %9.2f %9.2f %7s %7.0f ms  %s\n", "  worst keystroke", w->second,
                            worst_.count(line.bare) ? worst_[line.bare] : 0.0, "", line.targetMs,
                            w->second <= line.targetMs ? "met" : "NOT MET");
        }
        std::fflush(stdout);
    }

private:
    const std::vector<Line> lines_;
    std::map<std::string, double> ms_, worst_;
    StandingRuns standing_;
};

}   // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // The targets are for the whole library in the table; fewer rows would be timed as if they were.
    if (window().tracks().tracksModel()->rowCount() != kTracks) {
        windowSlot().reset();
        return 1;
    }

    std::vector<SummaryReporter::Line> lines;
    const auto columns = TracksTableModel::defaultColumns();
    for (size_t i = 0; i < columns.size(); ++i) {
        const int column = static_cast<int>(i);
        const std::string id = columns[i].identifier.toStdString();
        const std::string ours = "ours/sort/" + id, bare = "bare/sort/" + id;
        benchmark::RegisterBenchmark(ours.c_str(), [column](benchmark::State& s) { oursSort(s, column); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(8);
        benchmark::RegisterBenchmark(bare.c_str(), [column](benchmark::State& s) { bareSort(s, column); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(8);
        lines.push_back({"sort by " + id + (columns[i].kind == TrackColumn::Number ? " (number)" : " (text)"), ours,
                         bare, kSortTargetMs});
    }
    const int strokes = static_cast<int>(keystrokes().size());
    benchmark::RegisterBenchmark("ours/keystroke", oursKeystroke)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(strokes);
    benchmark::RegisterBenchmark("bare/keystroke", bareKeystroke)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(strokes);
    lines.push_back({"search keystroke", "ours/keystroke", "bare/keystroke", kKeystrokeTargetMs});
    benchmark::RegisterBenchmark("ours/select_all", oursSelectAll)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("bare/select_all", bareSelectAll)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    lines.push_back({"select all + status", "ours/select_all", "bare/select_all", kSelectAllTargetMs});
    benchmark::RegisterBenchmark("ours/select_inverse", oursSelectInverse)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark("bare/select_inverse", bareSelectInverse)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    lines.push_back({"select inverse twice", "ours/select_inverse", "bare/select_inverse", kSelectInverseTargetMs});
    benchmark::RegisterBenchmark("ours/select_inverse_scattered", oursSelectInverseScattered)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark("bare/select_inverse_scattered", bareSelectInverseScattered)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    lines.push_back({"inverse of 500 rows", "ours/select_inverse_scattered", "bare/select_inverse_scattered",
                     kSelectInverseTargetMs});

    SummaryReporter reporter(std::move(lines));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    windowSlot().reset();
    return 0;
}
