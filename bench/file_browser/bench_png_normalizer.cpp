// Converting a 1024 x 1024 CgBI image to a standard PNG, beside decoding a standard PNG of the
// same pixels with QImage. Target: the conversion takes at most twice the decoding.
//
// Two pictures: a smooth one with soft edges (as icons and screenshots are) and random noise
// (which does not compress: the worst case for deflate). Both datastreams use the five filter
// types row by row and zlib's default level. Showing a CgBI image (conversion, decoding and
// making the colours straight) is timed beside them for information.
#include "CgBISamples.h"

#include "file_browser/PNGNormalizer.h"
#include "file_browser/SafeLoad.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

constexpr int kSide = 1024;

QImage smoothImage()
{
    QImage image(kSide, kSide, QImage::Format_RGBA8888);
    std::mt19937 random(1);
    for (int y = 0; y < kSide; ++y) {
        uint8_t* p = image.scanLine(y);
        for (int x = 0; x < kSide; ++x, p += 4) {
            const double d = std::hypot(x - 512.0, y - 512.0);
            const int noise = int(random() % 5) - 2;
            p[0] = uint8_t(std::clamp(x / 4 + noise, 0, 255));
            p[1] = uint8_t(std::clamp(y / 4 + noise, 0, 255));
            p[2] = uint8_t(std::clamp(int(128 + 100 * std::sin(d / 40.0)), 0, 255));
            // Opaque inside a circle, fading to transparent over 64 pixels.
            p[3] = uint8_t(std::clamp(int(255 - (d - 400) * 4), 0, 255));
        }
    }
    return image;
}

struct Picture {
    const char* name;
    QByteArray cgbi;
    QByteArray plain;
};

const Picture& picture(const std::string& name)
{
    static const std::map<std::string, Picture> pictures = [] {
        std::map<std::string, Picture> m;
        cgbisamples::Options cgbi, plain;
        plain.cgbi = false;
        const QImage smooth = smoothImage(), noise = cgbisamples::randomImage(kSide, kSide, true, 2);
        m["smooth"] = {"smooth", cgbisamples::encode(smooth, cgbi), cgbisamples::encode(smooth, plain)};
        m["noise"] = {"noise", cgbisamples::encode(noise, cgbi), cgbisamples::encode(noise, plain)};
        return m;
    }();
    return pictures.at(name);
}

void ConvertCgBI(benchmark::State& state, const std::string& name)
{
    const Picture& p = picture(name);
    for (auto _ : state) {
        const auto out = PNGNormalizer::dataFromPNGData(p.cgbi);
        if (!out) {
            state.SkipWithError("the conversion gave no data");
            break;
        }
        benchmark::DoNotOptimize(out->constData());
    }
    state.SetLabel(std::to_string(p.cgbi.size()) + " bytes in");
}

void DecodePlainPNG(benchmark::State& state, const std::string& name)
{
    const Picture& p = picture(name);
    for (auto _ : state) {
        const QImage image = QImage::fromData(p.plain, "PNG");
        if (image.isNull()) {
            state.SkipWithError("QImage did not decode the PNG");
            break;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetLabel(std::to_string(p.plain.size()) + " bytes in");
}

void ShowCgBI(benchmark::State& state, const std::string& name)
{
    const Picture& p = picture(name);
    for (auto _ : state) {
        const QImage image = SafeLoad::safeImageWithData(p.cgbi, true);
        if (image.isNull()) {
            state.SkipWithError("no image");
            break;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
}

// Keeps each benchmark's mean real time in milliseconds for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                millis[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> millis;
};

}   // namespace

int main(int argc, char** argv)
{
    const char* names[] = {"smooth", "noise"};
    for (const char* n : names) {
        const std::string name = n;
        benchmark::RegisterBenchmark(("ConvertCgBI/" + name).c_str(), ConvertCgBI, name)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark(("DecodePlainPNG/" + name).c_str(), DecodePlainPNG, name)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark(("ShowCgBI/" + name).c_str(), ShowCgBI, name)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%d x %d RGBA: converting CgBI beside decoding a standard PNG with QImage (target: at most 2x)\n",
                kSide, kSide);
    for (const char* n : names) {
        const std::string name = n;
        const auto convert = reporter.millis.find("ConvertCgBI/" + name);
        const auto decode = reporter.millis.find("DecodePlainPNG/" + name);
        const auto show = reporter.millis.find("ShowCgBI/" + name);
        if (convert == reporter.millis.end() || decode == reporter.millis.end())
            continue;
        std::printf("  %-8s convert %7.1f ms   decode %7.1f ms   ratio %.2f", n, convert->second, decode->second,
                    convert->second / decode->second);
        if (show != reporter.millis.end())
            std::printf("   (show CgBI %7.1f ms, %.2fx)", show->second, show->second / decode->second);
        std::printf("\n");
    }
    return 0;
}
