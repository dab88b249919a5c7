// The writer alone: ns per kx_Write of one 1492-byte record into a default
// stream, beside a plain memcpy of the same bytes into a 6 MB buffer of
// nodes taken round-robin (what the write cannot beat); and a block
// filled in place through kx_WriteClaim beside one filled, then written.
#include <benchmark/benchmark.h>
#include <tolvane.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRecord = 1492;
constexpr size_t kNode = 1500, kNodes = 4096;

std::string g_dir;

std::string stream_name(const char *leaf) { return g_dir + "/" + leaf; }

void BM_Memcpy(benchmark::State &state) {
    std::vector<unsigned char> ring(kNode * kNodes), rec(kRecord, 0x5a);
    size_t i = 0;
    for (auto _ : state) {
        unsigned char *dst = ring.data() + i * kNode + 4;
        std::memcpy(dst, rec.data(), kRecord);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        if (++i == kNodes) i = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
}
BENCHMARK(BM_Memcpy);

class WriteFixture {
public:
    explicit WriteFixture(const char *leaf) : name_(stream_name(leaf)), w_(kx_OpenWrite(name_.c_str(), 0, 1000)) {}
    ~WriteFixture() {
        if (w_) kx_CloseWrite(w_);
        kx_RemoveStream(name_.c_str());
    }
    void *handle() const { return w_; }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    void *w_;
};

// Arg: reader slots claimed (idle readers in this process, never waiting).
void BM_Write(benchmark::State &state) {
    std::string name = stream_name(("w" + std::to_string(state.range(0))).c_str());
    void *w = kx_OpenWrite(name.c_str(), 0, 1000);
    if (!w) {
        state.SkipWithError(kx_LastError());
        return;
    }
    std::vector<void *> readers;
    for (int64_t r = 0; r < state.range(0); ++r) readers.push_back(kx_OpenRead(name.c_str()));
    std::vector<unsigned char> rec(kRecord, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(kx_Write(w, rec.data(), kRecord));
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
    for (void *r : readers) kx_CloseRead(r);
    kx_CloseWrite(w);
    kx_RemoveStream(name.c_str());
}
BENCHMARK(BM_Write)->Arg(0)->Arg(8);

// Once a reader has slept, writers publish with a full fence: what that
// costs each write, readers awake.
void BM_WriteAfterSleep(benchmark::State &state) {
    WriteFixture f("slept");
    void *r = f.handle() ? kx_OpenRead(f.name().c_str()) : nullptr;
    if (!r) return state.SkipWithError(kx_LastError());
    kx_WaitForData(r, 1);  // one sleep, nothing written: its request stays
    std::vector<unsigned char> rec(kRecord, 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(kx_Write(f.handle(), rec.data(), kRecord));
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
    kx_CloseRead(r);
}
BENCHMARK(BM_WriteAfterSleep);

// A producer that builds each block channel by channel: as a DMA or a
// decoder would, every sample is computed and stored once.
void FillBlock(TDataArray *a, int32_t seq) {
    a->NMaxItems = MAXITEMS;
    a->NItems = MAXITEMS;
    a->ItemSize = 4;
    a->TimestampOrig = seq;
    a->TimestampDest = 0;
    a->TimeCorrection = 0;
    for (int32_t &u : a->UserData) u = 0;
    a->IsBlockDevice = 1;
    for (int32_t &m : a->MaskIs24) m = 0;
    for (int32_t ch = 0; ch < MAXITEMS; ++ch) a->Buf[ch] = seq * 31 + ch;
}

// Filled in a buffer of the producer's, then copied by kx_Write.
void BM_FillThenWrite(benchmark::State &state) {
    WriteFixture f("fill");
    if (!f.handle()) return state.SkipWithError(kx_LastError());
    TDataArray a;
    int32_t seq = 0;
    for (auto _ : state) {
        FillBlock(&a, seq++);
        benchmark::DoNotOptimize(kx_Write(f.handle(), &a, sizeof a));
    }
}
BENCHMARK(BM_FillThenWrite);

// Filled in the node itself: claimed, filled, committed.
void BM_ClaimFillCommit(benchmark::State &state) {
    WriteFixture f("claim");
    if (!f.handle()) return state.SkipWithError(kx_LastError());
    int32_t seq = 0;
    for (auto _ : state) {
        auto *a = static_cast<TDataArray *>(kx_WriteClaim(f.handle(), sizeof(TDataArray)));
        FillBlock(a, seq++);
        benchmark::DoNotOptimize(kx_WriteCommit(f.handle(), sizeof(TDataArray)));
    }
}
BENCHMARK(BM_ClaimFillCommit);

}  // namespace

int main(int argc, char **argv) {
    char templ[] = "/dev/shm/tvwrite-XXXXXX";
    char templ_tmp[] = "/tmp/tvwrite-XXXXXX";
    const char *dir = mkdtemp(templ);
    if (!dir) dir = mkdtemp(templ_tmp);
    if (!dir) return 1;
    g_dir = dir;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + g_dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
