// The writer alone: ns per kx_Write of one 1492-byte record into a default
// stream, beside its bound: a memcpy of the same bytes into successive nodes
// of a shared mapping of a file of the same geometry in the same folder (the
// kind of memory the writer stores into), each measured after one lap of
// warm-up so every page is mapped and dirty. Also a block filled in place
// through kx_WriteClaim beside one filled, then written. And the write and
// the read of a record on rings of 4,096 and 262,144 nodes, each beside
// its memcpy into (or out of) a mapping of the same geometry.
//   tolvane_write_bench [--dir=FOLDER] [Google Benchmark flags]
// FOLDER (default /dev/shm) holds the stream files and the mapped file.
#include <benchmark/benchmark.h>
#include <tolvane.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRecord = 1492;
constexpr size_t kNode = 1500, kNodes = 4096;

std::string g_dir;

std::string stream_name(const char *leaf) { return g_dir + "/" + leaf; }

constexpr size_t kHeaderPage = 4096;

// A file of the stream's size mapped shared, as the writer maps its stream.
class MappedFile {
public:
    explicit MappedFile(const std::string &path, size_t nodes = kNodes)
        : path_(path), size_(kHeaderPage + kNode * nodes) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        if (ftruncate(fd, off_t(size_)) == 0) {
            void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) base_ = static_cast<unsigned char *>(m);
        }
        close(fd);
    }
    ~MappedFile() {
        if (base_) munmap(base_, size_);
        unlink(path_.c_str());
    }
    unsigned char *node(size_t i) const { return base_ + kHeaderPage + i * kNode; }
    bool ok() const { return base_ != nullptr; }

private:
    std::string path_;
    size_t size_;
    unsigned char *base_ = nullptr;
};

// The bound: each record copied after the length word of the next node,
// where kx_Write puts it.
void BM_MemcpyMapped(benchmark::State &state) {
    MappedFile f(stream_name("memcpy.bin"));
    if (!f.ok()) return state.SkipWithError("cannot map a file in the folder");
    std::vector<unsigned char> rec(kRecord, 0x5a);
    for (size_t i = 0; i < kNodes; ++i) std::memcpy(f.node(i) + 4, rec.data(), kRecord);  // warm-up lap
    size_t i = 0;
    for (auto _ : state) {
        unsigned char *dst = f.node(i) + 4;
        std::memcpy(dst, rec.data(), kRecord);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        if (++i == kNodes) i = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
}
BENCHMARK(BM_MemcpyMapped);

// One lap of the ring written before timing: every node mapped and dirty.
void WarmUp(void *w, const std::vector<unsigned char> &rec) {
    for (size_t i = 0; i < kNodes; ++i) kx_Write(w, rec.data(), kRecord);
}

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
    WarmUp(w, rec);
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
    WarmUp(f.handle(), rec);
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

// Depth: the same costs on a ring of 4,096 and of 262,144 nodes (Arg),
// each beside its bound in a mapping of the same geometry. A deeper ring
// touches more memory per lap: what that costs shows here.

// Bound of a write: memcpy into successive nodes, after a warm-up lap.
void BM_DepthMemcpyIn(benchmark::State &state) {
    const size_t nodes = size_t(state.range(0));
    MappedFile f(stream_name("deepin.bin"), nodes);
    if (!f.ok()) return state.SkipWithError("cannot map a file in the folder");
    std::vector<unsigned char> rec(kRecord, 0x5a);
    for (size_t i = 0; i < nodes; ++i) std::memcpy(f.node(i) + 4, rec.data(), kRecord);
    size_t i = 0;
    for (auto _ : state) {
        unsigned char *dst = f.node(i) + 4;
        std::memcpy(dst, rec.data(), kRecord);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
        if (++i == nodes) i = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
}
BENCHMARK(BM_DepthMemcpyIn)->Arg(4096)->Arg(262144);

// Bound of a read: memcpy out of successive nodes into one buffer.
void BM_DepthMemcpyOut(benchmark::State &state) {
    const size_t nodes = size_t(state.range(0));
    MappedFile f(stream_name("deepout.bin"), nodes);
    if (!f.ok()) return state.SkipWithError("cannot map a file in the folder");
    std::vector<unsigned char> rec(kRecord, 0x5a), out(kRecord);
    for (size_t i = 0; i < nodes; ++i) std::memcpy(f.node(i) + 4, rec.data(), kRecord);
    size_t i = 0;
    for (auto _ : state) {
        std::memcpy(out.data(), f.node(i) + 4, kRecord);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        if (++i == nodes) i = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
}
BENCHMARK(BM_DepthMemcpyOut)->Arg(4096)->Arg(262144);

// kx_Write of 1492 bytes, no reader, after a warm-up lap.
void BM_DepthWrite(benchmark::State &state) {
    const uint32_t nodes = uint32_t(state.range(0));
    std::string name = stream_name(("dw" + std::to_string(nodes)).c_str());
    void *w = kx_OpenWriteNodes(name.c_str(), 0, 1000, nodes);
    if (!w) return state.SkipWithError(kx_LastError());
    std::vector<unsigned char> rec(kRecord, 0x5a);
    for (uint32_t i = 0; i < nodes; ++i) kx_Write(w, rec.data(), kRecord);
    for (auto _ : state) benchmark::DoNotOptimize(kx_Write(w, rec.data(), kRecord));
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
    kx_CloseWrite(w);
    kx_RemoveStream(name.c_str());
}
BENCHMARK(BM_DepthWrite)->Arg(4096)->Arg(262144);

// kx_Read of 1492 bytes into one buffer: the ring is filled (all but one
// node) outside the timing, then read to empty, lap after lap.
void BM_DepthRead(benchmark::State &state) {
    const uint32_t nodes = uint32_t(state.range(0));
    std::string name = stream_name(("dr" + std::to_string(nodes)).c_str());
    void *w = kx_OpenWriteNodes(name.c_str(), 0, 1000, nodes);
    if (!w) return state.SkipWithError(kx_LastError());
    void *r = kx_OpenRead(name.c_str());
    if (!r || kx_TailIs(r) < 0) {
        kx_CloseWrite(w);
        return state.SkipWithError("no reader slot");
    }
    std::vector<unsigned char> rec(kRecord, 0x5a), out(kx_ItemSize(r));
    auto fill = [&] {
        for (uint32_t i = 0; i + 1 < nodes; ++i) kx_Write(w, rec.data(), kRecord);
    };
    fill();
    while (kx_Read(r, out.data()) != 0) {}  // a lap read once: every page mapped
    fill();
    uint32_t left = nodes - 1;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            fill();
            left = nodes - 1;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(kx_Read(r, out.data()));
        --left;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRecord);
    kx_CloseRead(r);
    kx_CloseWrite(w);
    kx_RemoveStream(name.c_str());
}
BENCHMARK(BM_DepthRead)->Arg(4096)->Arg(262144);

}  // namespace

int main(int argc, char **argv) {
    std::string folder = "/dev/shm";
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dir=", 6) == 0) folder = argv[i] + 6;
        else args.push_back(argv[i]);
    }
    std::string templ = folder + "/tvwrite-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror(folder.c_str());
        return 1;
    }
    g_dir = buf.data();
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + g_dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
