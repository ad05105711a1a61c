// Compound file stream throughput in memory: a stream of 4 MB or 64 MB written in 4 KB writes
// and read back in 4 KB reads (reported as bytes per second). Because every stream keeps its
// sector list, the cost per operation does not grow with the offset: 64 MB should take about
// 16 times as long as 4 MB. Baseline, in the same run: python3-olefile reading the same 64 MB
// stream from the same image (timed inside Python, without interpreter start-up). 16 MB is
// there to tell the caches apart from the algorithm: 4 MB fits the caches, 16 and 64 MB do not.
// Second baseline, at every size: the same 4 KB pieces copied into and out of a plain memory
// block of that size (BM_CopyIn4K, BM_CopyOut4K), the floor the machine sets. A stream whose
// cost is a steady multiple of it at 4, 16 and 64 MB costs the same per byte at any size; what
// is left of the 64 MB / 4 MB ratio above 16 is the memory hierarchy, not the library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "windows.h"

namespace {

constexpr ULONG kOp = 4096;
constexpr DWORD kCreate = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;

struct Image {
  ILockBytes* lb = nullptr;
  IStorage* stg = nullptr;
  ~Image() {
    if (stg) stg->Release();
    if (lb) lb->Release();
  }
};

// One memory block for all iterations, as a program that saves repeatedly would keep it:
// what is measured is the compound file code, not the first touch of fresh pages (which
// costs far more than the copying on this virtual machine and would hit 64 MB every time
// but 4 MB only once).
HGLOBAL Block() {
  static HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
  return h;
}

void WriteStream(Image& img, size_t size, const std::vector<uint8_t>& chunk) {
  CreateILockBytesOnHGlobal(Block(), FALSE, &img.lb);
  StgCreateDocfileOnILockBytes(img.lb, kCreate, 0, &img.stg);
  IStream* s = nullptr;
  img.stg->CreateStream(u"data", kCreate, 0, 0, &s);
  ULONG n;
  for (size_t at = 0; at < size; at += kOp) s->Write(chunk.data(), kOp, &n);
  s->Release();
}

size_t ReadStream(Image& img, std::vector<uint8_t>& buf) {
  IStream* s = nullptr;
  img.stg->OpenStream(u"data", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s);
  size_t total = 0;
  ULONG n = 0;
  while (SUCCEEDED(s->Read(buf.data(), kOp, &n)) && n > 0) total += n;
  s->Release();
  return total;
}

std::vector<uint8_t> Chunk() {
  std::vector<uint8_t> c(kOp);
  for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t(i * 31 + 7);
  return c;
}

void BM_Write4K(benchmark::State& state) {
  size_t size = size_t(state.range(0)) << 20;
  auto chunk = Chunk();
  for (auto _ : state) {
    Image img;
    WriteStream(img, size, chunk);
    benchmark::DoNotOptimize(img.stg);
  }
  state.counters["ops"] = double(size / kOp);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_Read4K(benchmark::State& state) {
  size_t size = size_t(state.range(0)) << 20;
  auto chunk = Chunk();
  Image img;
  WriteStream(img, size, chunk);
  std::vector<uint8_t> buf(kOp);
  for (auto _ : state) {
    size_t got = ReadStream(img, buf);
    if (got != size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The machine's floor: 4 KB pieces copied into (as a write) or out of (as a read) one block of
// the stream's size, the same block for every iteration, as the stream benchmarks do.
void CopyBaseline(benchmark::State& state, bool in) {
  size_t size = size_t(state.range(0)) << 20;
  static std::vector<uint8_t> block;
  block.resize(size);
  std::vector<uint8_t> chunk = Chunk();
  for (auto _ : state) {
    for (size_t at = 0; at < size; at += kOp) {
      if (in)
        std::memcpy(block.data() + at, chunk.data(), kOp);
      else
        std::memcpy(chunk.data(), block.data() + at, kOp);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
void BM_CopyIn4K(benchmark::State& state) { CopyBaseline(state, true); }
void BM_CopyOut4K(benchmark::State& state) { CopyBaseline(state, false); }

// The baseline: the same 64 MB stream, written by us, read by olefile in one call.
void BM_OlefileRead(benchmark::State& state) {
  size_t size = size_t(state.range(0)) << 20;
  auto chunk = Chunk();
  Image img;
  WriteStream(img, size, chunk);
  STATSTG st;
  img.lb->Stat(&st, STATFLAG_NONAME);
  std::vector<uint8_t> bytes(size_t(st.cbSize.QuadPart));
  ULONG got = 0;
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  img.lb->ReadAt(zero, bytes.data(), ULONG(bytes.size()), &got);
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("kp-bench-storage-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  auto file = dir / "image.cfb";
  auto out = dir / "seconds.txt";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(got));
  std::string cmd = std::string(KP_BENCH_PYTHON) +
                    " -c \"import olefile,sys,time\n"
                    "o=olefile.OleFileIO(sys.argv[1])\n"
                    "t=time.perf_counter()\n"
                    "d=o.openstream('data').read()\n"
                    "t=time.perf_counter()-t\n"
                    "assert len(d)==int(sys.argv[2])\n"
                    "print(t)\" '" +
                    file.string() + "' " + std::to_string(size) + " > '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("olefile failed");
      break;
    }
    double seconds = 0;
    std::ifstream(out) >> seconds;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Write4K)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Read4K)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CopyIn4K)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CopyOut4K)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_OlefileRead)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
