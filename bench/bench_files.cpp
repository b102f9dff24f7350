// Save and load of a 1,000,000-sample scan file: speed in MB/s (10^6 bytes) and the peak
// memory of a load against the samples' own size. Prints figures; asserts nothing.

#include "BenchSamples.h"
#include "files/ScanFiles.h"
#include "picture/ScanDocument.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Live and peak bytes held through operator new (the standard containers).
namespace {
// Bytes now held through operator new, counted with malloc_usable_size so that delete takes off
// exactly what new added without knowing the requested size.
std::atomic<std::size_t> g_live{0};
// The highest g_live reached since run() last reset it to the live count before a load.
std::atomic<std::size_t> g_peak{0};
} // namespace

void *operator new(std::size_t size)
{
    // A request of 0 bytes asks malloc for 1, so a distinct non-null pointer still comes back.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    const std::size_t live = g_live += malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    // Raises the peak only while live is higher; a failed compare_exchange_weak reloads peak, so a
    // larger peak stored by another thread ends the loop.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void operator delete(void *p) noexcept
{
    if (p) {
        g_live -= malloc_usable_size(p);
        std::free(p);
    }
}

// The sized form goes through the unsized one, so both subtract the same usable size.
void operator delete(void *p, std::size_t) noexcept
{
    operator delete(p);
}

namespace {

constexpr int Samples = 1'000'000;
constexpr int Rounds = 3;

void makeDocument(ScanDocument &doc, bool fractions)
{
    // The fixed seed 7 gives the same samples in every run and round, so the figures compare.
    doc.replace(0, 99, 280, bench::randomSamples(Samples, 7, fractions));
}

long maxRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is a peak in kilobytes on Linux; it never falls.
    return usage.ru_maxrss;
}

// Growth of the resident set of a fresh process that does nothing but the load.
long loadRssGrowthKb(const QString &path)
{
    // Hands freed heap back to the system before forking, so the child starts with a lower peak
    // and the load's growth shows above it.
    malloc_trim(0);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // A failed load sends -1; _exit skips the destructors of the state copied from the parent.
        const long before = maxRssKb();
        auto loaded = scanfiles::loadScan(path);
        const long growth = loaded.ok ? maxRssKb() - before : -1;
        const ssize_t written = write(pipeFds[1], &growth, sizeof growth);
        _exit(written == sizeof growth ? 0 : 1);
    }
    // With the write end closed here, a child that dies before writing makes read return short,
    // which gives -1.
    close(pipeFds[1]);
    long growth = -1;
    if (read(pipeFds[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    close(pipeFds[0]);
    waitpid(child, nullptr, 0);
    return growth;
}

void run(const char *name, bool fractions, const QString &path)
{
    // Start at 1e300 so the first round always sets the minimum; the best of the rounds is
    // reported.
    double saveMs = 1e300, loadMs = 1e300;
    std::size_t heapPeak = 0;
    {
        ScanDocument doc;
        makeDocument(doc, fractions);
        for (int r = 0; r < Rounds; ++r) {
            QElapsedTimer t;
            t.start();
            long yields = 0;
            const auto outcome = scanfiles::saveScan(doc, path, [&] { ++yields; });
            saveMs = std::min(saveMs, t.nsecsElapsed() / 1e6);
            // The save must call back once per sample: 1,000,000 yields.
            if (!outcome.ok || yields != Samples) {
                std::printf("save failed: %s\n", qPrintable(outcome.message));
                return;
            }
        }
    }
    for (int r = 0; r < Rounds; ++r) {
        ScanDocument target;
        const std::size_t base = g_live.load();
        // Resetting the peak to the live count makes heapPeak only what loading and replacing add.
        g_peak = base;
        QElapsedTimer t;
        t.start();
        auto loaded = scanfiles::loadScan(path);
        scanfiles::replaceDocument(target, std::move(loaded.data));
        loadMs = std::min(loadMs, t.nsecsElapsed() / 1e6);
        heapPeak = std::max(heapPeak, g_peak.load() - base);
        if (!loaded.ok || target.samples().size() != std::size_t(Samples)) {
            std::printf("load failed: %s\n", qPrintable(loaded.message));
            return;
        }
    }
    const double bytes = double(QFileInfo(path).size());
    // 1,000,000 doubles of 8 bytes give 8 MB, the yardstick for the 2x target.
    const double own = double(Samples) * sizeof(double);
    const long rssKb = loadRssGrowthKb(path);
    std::printf("%s: %d samples, file %.2f MB\n", name, Samples, bytes / 1e6);
    std::printf("  save  %7.1f ms  %7.1f MB/s  (target >= 100 MB/s; one callback a sample)\n",
                saveMs, bytes / 1e6 / (saveMs / 1e3));
    std::printf("  load  %7.1f ms  %7.1f MB/s  (target >= 150 MB/s)\n", loadMs,
                bytes / 1e6 / (loadMs / 1e3));
    std::printf("  load peak heap %.2f MB, peak resident growth %.2f MB, samples' own size %.2f MB:"
                " %.2fx and %.2fx (target < 2x)\n",
                heapPeak / 1e6, rssKb * 1024 / 1e6, own / 1e6, heapPeak / own, rssKb * 1024 / own);
}

} // namespace

int main()
{
    QTemporaryDir dir;
    run("whole levels", false, dir.filePath("whole.tlp"));
    run("fractional samples", true, dir.filePath("fractions.tlp"));
    return 0;
}
