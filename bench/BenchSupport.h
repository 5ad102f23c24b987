#pragma once

// What the benchmarks share: files of random bytes to copy, the process's resident size, and the
// reporter that sets the throughput of ours beside that of the bare work.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The process's resident set in bytes; 0 when it cannot be read.
inline long residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Writes size random bytes to path; false when the file cannot be written.
inline bool writeRandomFile(const QString& path, qint64 size, std::mt19937_64& random)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        auto* words = reinterpret_cast<uint64_t*>(block.data());
        for (size_t i = 0; i < block.size() / sizeof(uint64_t); ++i)
            words[i] = random();
        const qint64 n = std::min<qint64>(left, block.size());
        if (f.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

// Which run stands for a benchmark in a summary: its median with --benchmark_repetitions, else its
// one timed run. Asked of each run a reporter is given, in order, under the name the summary
// files it by; a median replaces the repetitions before it, and no repetition after it counts.
class StandingRuns {
public:
    bool stands(const benchmark::BenchmarkReporter::Run& run, const std::string& name)
    {
        using Run = benchmark::BenchmarkReporter::Run;
        if (run.error_occurred || run.iterations == 0)
            return false;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type != Run::RT_Iteration && !median)
            return false;
        if (median) {
            medians_.insert(name);
            return true;
        }
        return medians_.count(name) == 0;
    }

private:
    std::set<std::string> medians_;
};

// The console table of a benchmark run, then the throughput of each of our benchmarks beside
// that of the bare work it is measured against, as a percentage. With --benchmark_repetitions
// the median stands for a benchmark.
class BesideReporter : public benchmark::ConsoleReporter {
public:
    // One line of the summary: label, then the run names (as the table shows them) of ours and
    // of the bare work; oursName, when given, names ours on this line.
    struct Line {
        std::string label;
        std::string ours;
        std::string bare;
        std::string oursName = {};
    };

    BesideReporter(std::string heading, std::string oursName, std::string bareName, std::vector<Line> lines)
        : heading_(std::move(heading)), oursName_(std::move(oursName)), bareName_(std::move(bareName)),
          lines_(std::move(lines))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end() && standing_.stands(run, run.run_name.str()))
                rates_[run.run_name.str()] = rate->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%s\n", heading_.c_str());
        for (const Line& line : lines_) {
            const auto mine = rates_.find(line.ours);
            const auto bare = rates_.find(line.bare);
            if (mine == rates_.end() || bare == rates_.end() || bare->second <= 0)
                continue;
            const std::string& ours = line.oursName.empty() ? oursName_ : line.oursName;
            std::printf("  %-10s %-14s %8.1f MB/s   %s %8.1f MB/s   %5.1f%%\n", line.label.c_str(), ours.c_str(),
                        mine->second / 1e6, bareName_.c_str(), bare->second / 1e6, 100.0 * mine->second / bare->second);
        }
    }

private:
    const std::string heading_;
    const std::string oursName_;
    const std::string bareName_;
    const std::vector<Line> lines_;
    std::map<std::string, double> rates_;
    StandingRuns standing_;
};
