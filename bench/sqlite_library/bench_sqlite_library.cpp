// Reading a generated 50,000-track MediaLibrary.sqlitedb through the loader (playlists, tracks,
// members), beside the time the sqlite3 shell takes for the bare track SELECT on the same file
// (the shell's own ".timer" figure, rows written to /dev/null). Target: at most 1.5 times the shell.
//
// Two generations: a real device's schema (user_version 1150090, the third query form, no
// artwork table) and the newest one (the fifth form, every track with an artwork path).
//
// Then what each load step of the reader spends of its budget on the same files and on the
// older three-file generation: a real library must stay well inside it.

#include "media_library/MediaLoader.h"
#include "media_library/SQLiteLibraryReader.h"
#include "media_library/SQLiteTrackQueries.h"

#include "FolderDevice.h"
#include "SqliteLibraryFixture.h"
#include "SqliteShell.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

using namespace testsupport;

namespace {

constexpr int kTracks = 50000;
constexpr int kPlaylists = 25;

struct Fixture {
    const char* name;
    LibrarySchema schema;
    int form;   // the query form the file answers (0-based)
};

const Fixture kFixtures[] = {
    {"MediaLibrary1150090", LibrarySchema::MediaLibrary1150090, 2},
    {"MediaLibraryRecent", LibrarySchema::MediaLibraryRecent, 4},
};

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

const QString& database(const Fixture& f)
{
    static std::map<std::string, QString> paths;
    auto it = paths.find(f.name);
    if (it != paths.end())
        return it->second;
    FixtureLibrary lib = generatedLibrary(kTracks, kPlaylists);
    if (f.schema == LibrarySchema::MediaLibraryRecent)
        for (size_t i = 0; i < lib.tracks.size(); ++i) {
            lib.tracks[i].artworkToken = QString("100:%1").arg(i);
            lib.tracks[i].artworkPath = QString("%1/%2").arg(i % 256, 2, 16, QChar('0')).arg(i);
        }
    const QString path = folder().filePath(QString(f.name) + ".sqlitedb");
    QString error;
    if (!writeMediaLibrary(path, f.schema, lib, &error))
        std::fprintf(stderr, "cannot write %s: %s\n", f.name, error.toUtf8().constData());
    return paths.emplace(f.name, path).first->second;
}

void ReadLibrary(benchmark::State& state, const Fixture& f)
{
    const QString path = database(f);
    auto device = FolderDevice::create(folder().filePath("device"));
    for (auto _ : state) {
        auto loader = std::make_shared<MediaLoader>(device);
        loader->setStagedPathsForTesting(path, "", "", "", true, true);
        loader->addBuiltInPlaylists();
        loader->loadPlaylists();
        loader->loadTracks();
        // Letting go of the records is not part of reading them.
        state.PauseTiming();
        if (loader->allTracks().size() != static_cast<size_t>(kTracks))
            state.SkipWithError("wrong track count");
        benchmark::DoNotOptimize(loader->allTracks().data());
        loader.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTracks);
}

void BareSelect(benchmark::State& state, const Fixture& f)
{
    const QString path = database(f);
    const char* sql = sqlite_library::trackQuery(f.form);
    state.SetLabel(benchsqlite::bareSelectLabel());
    for (auto _ : state) {
        const double seconds = benchsqlite::bareSelectSeconds(path, sql);
        if (seconds < 0) {
            state.SkipWithError("the bare SELECT failed or gave no time");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

// Keeps each benchmark's mean real time for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                millis[r.run_name.function_name] =
                    r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1.0 : 1e-6);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> millis;
};

// What each load step of one library spends of the reader's default budget.
struct StepShares {
    SQLiteLibraryReader::Budget playlists, tracks;
    bool read = false;
};

StepShares budgetShares(const SQLiteLibraryReader::StagedFiles& files, bool iOS5)
{
    SQLiteLibraryReader reader(files, iOS5);
    StepShares shares;
    const SQLiteLibraryReader::Playlists playlists = reader.loadPlaylists();
    shares.playlists = reader.lastStepWork();
    const SQLiteLibraryReader::Tracks tracks = reader.loadTracks(playlists.byId);
    shares.tracks = reader.lastStepWork();
    shares.read = !playlists.failure && !tracks.failure && tracks.tracks.size() == static_cast<size_t>(kTracks);
    return shares;
}

void printBudgetShares()
{
    constexpr SQLiteLibraryReader::Budget budget = SQLiteLibraryReader::kDefaultBudget;
    std::printf("\nWhat a load step of %d tracks spends of the reader's budget of %lld steps, %lld rows and %lld "
                "bytes of values:\n",
                kTracks, static_cast<long long>(budget.steps), static_cast<long long>(budget.rows),
                static_cast<long long>(budget.valueBytes));
    const auto share = [&](const SQLiteLibraryReader::Budget& used) {
        return QString("%1 steps (%2%), %3 rows (%4%), %5 bytes (%6%)")
            .arg(used.steps)
            .arg(100.0 * double(used.steps) / double(budget.steps), 0, 'f', 2)
            .arg(used.rows)
            .arg(100.0 * double(used.rows) / double(budget.rows), 0, 'f', 2)
            .arg(used.valueBytes)
            .arg(100.0 * double(used.valueBytes) / double(budget.valueBytes), 0, 'f', 2);
    };
    const auto print = [&](const char* name, const StepShares& s) {
        std::printf("  %-20s %s\n    playlists %s\n    tracks    %s\n", name, s.read ? "read whole" : "NOT READ WHOLE",
                    share(s.playlists).toUtf8().constData(), share(s.tracks).toUtf8().constData());
    };
    for (const Fixture& f : kFixtures)
        print(f.name, budgetShares({database(f), "", "", ""}, true));
    ItdbFiles files;
    QString error;
    if (!writeItdbLibrary(folder().filePath("itdb"), generatedLibrary(kTracks, kPlaylists), &files, &error)) {
        std::fprintf(stderr, "cannot write the Library.itdb files: %s\n", error.toUtf8().constData());
        return;
    }
    print("LibraryItdb", budgetShares({files.library, files.dynamic, files.locations, ""}, false));
}

}   // namespace

int main(int argc, char** argv)
{
    for (const Fixture& f : kFixtures) {
        benchmark::RegisterBenchmark((std::string("ReadLibrary/") + f.name).c_str(), ReadLibrary, f)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark((std::string("BareSelect/") + f.name).c_str(), BareSelect, f)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%d tracks, %d playlists: the reader beside the bare track SELECT %s (target: at most 1.5x)\n",
                kTracks, kPlaylists, benchsqlite::bareSelectLabel());
    for (const Fixture& f : kFixtures) {
        const auto read = reporter.millis.find(std::string("ReadLibrary/") + f.name);
        const auto bare = reporter.millis.find(std::string("BareSelect/") + f.name);
        if (read == reporter.millis.end() || bare == reporter.millis.end())
            continue;
        std::printf("  %-20s read %8.1f ms   bare SELECT %8.1f ms   ratio %.2f\n", f.name, read->second, bare->second,
                    read->second / bare->second);
    }
    printBudgetShares();
    return 0;
}
