// Quz against 7z at matched settings: compresses and extracts a mixed corpus with the Quz
// library (level 5, one thread and all threads) and with `7z a -t7z -m0=LZMA:d=1m -ms=off` and
// `7z x`, and prints the ratios of time and size.
//   quzbench [corpus MiB = 200] [work folder = $TMPDIR]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <win/string.h>

#include "quzformat.h"

namespace fs = std::filesystem;
using namespace quz;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Text, structured binary and incompressible data in files of mixed sizes.
void make_corpus(const fs::path& dir, uint64_t total) {
  // Fixed seed, so every run with the same size writes the same corpus and results can be compared
  // across runs.
  std::mt19937_64 rng(12345);
  const char* words[] = {"archive", "chunk", "stream", "volume", "header", "database", "mount", "drive",
                         "the", "of", "and", "a", "to", "in", "is", "that", "for", "it", "with", "as"};
  uint64_t made = 0;
  // n counts files: n % 3 picks the kind of content and n % 7 picks the folder. The loop ends once
  // made reaches total.
  for (int n = 0; made < total; ++n) {
    // One file in four draws a size below 8 MiB and the rest below 256 KiB. The min cuts the last
    // file to what is left: with 1 MiB left and a draw of 3 MiB, the file gets 1 MiB. A draw of
    // zero writes an empty file.
    uint64_t size = std::min<uint64_t>(total - made, (rng() % 4 == 0) ? (rng() % (8 << 20)) : (rng() % (256 << 10)));
    std::string data;
    data.reserve(size);
    // Case 0 is word text with about one line break per 12 words. Case 1 is 16-byte records
    // holding the position, a small number, a constant and the file number. The default case
    // appends random 64-bit words, which do not compress.
    switch (n % 3) {
      case 0:
        while (data.size() < size) {
          data += words[rng() % 20];
          data += (rng() % 12 == 0) ? "\n" : " ";
        }
        break;
      case 1:
        while (data.size() < size) {
          uint32_t rec[4] = {static_cast<uint32_t>(data.size()), static_cast<uint32_t>(rng() % 1000), 0x12345678,
                             static_cast<uint32_t>(n)};
          data.append(reinterpret_cast<const char*>(rec), sizeof rec);
        }
        break;
      default:
        while (data.size() < size) {
          uint64_t v = rng();
          data.append(reinterpret_cast<const char*>(&v), 8);
        }
    }
    // The fill loops can overshoot by up to one word or record, so resize trims the data to
    // exactly size. This keeps the corpus total exact.
    data.resize(size);
    // Spreading the files over folders d0 to d6 means the archive holds directory items as well as
    // files.
    fs::path p = dir / ("d" + std::to_string(n % 7)) / ("f" + std::to_string(n) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    made += size;
  }
}

// Feeds one corpus file to the writer. A file that did not open reports zero bytes and E_FAIL.
struct FileSource : DataSource {
  FILE* f;
  explicit FileSource(const fs::path& p) : f(fopen(p.c_str(), "rb")) {}
  ~FileSource() override {
    if (f) fclose(f);
  }
  HRESULT Read(void* d, size_t n, size_t* got) override {
    *got = f ? fread(d, 1, n, f) : 0;
    return f ? S_OK : E_FAIL;
  }
};

// Returns the same output file for every volume number, so the archive ends up in a single file.
struct OneFile : WriteTarget {
  std::unique_ptr<FdFile> f;
  HRESULT GetVolume(uint32_t, OutFile** out) override {
    *out = f.get();
    return S_OK;
  }
};

// Receives extracted bytes and fails on a short write.
struct FileSink : ItemSink {
  FILE* f;
  HRESULT Write(const void* d, size_t n) override { return fwrite(d, 1, n, f) == n ? S_OK : E_FAIL; }
};

struct NoCallback : OpenCallback {};

double quz_compress(const fs::path& corpus, const fs::path& out, uint32_t threads) {
  std::vector<NewItem> items;
  std::vector<std::unique_ptr<FileSource>> sources;
  // The walk yields directories as well as files. Paths are stored relative to the corpus and
  // converted to UTF-16.
  for (auto& e : fs::recursive_directory_iterator(corpus)) {
    NewItem it;
    it.path = win::Utf8ToUtf16(fs::relative(e.path(), corpus).string());
    it.attributes = e.is_directory() ? kAttribDirectory : 0x20;
    if (!e.is_directory()) {
      it.size = e.file_size();
      // Every file stays open in sources until the function returns, because the writer reads
      // through it.data during WriteArchive.
      sources.push_back(std::make_unique<FileSource>(e.path()));
      it.data = sources.back().get();
    }
    items.push_back(it);
  }
  // Both quz runs use these settings; only threads differs between them.
  WriterSettings s;
  s.level = 5;
  s.chunkLog = 17;
  s.fastBytes = 32;
  s.threads = threads;
  OneFile t;
  FdFile::Create(out.string(), &t.f);
  // Only WriteArchive is timed. Collecting items and creating the output file fall outside the
  // measurement.
  double t0 = now();
  HRESULT hr = WriteArchive(items, s, &t);
  double t1 = now();
  if (hr != S_OK) {
    fprintf(stderr, "quz: write failed %08X\n", static_cast<unsigned>(hr));
    exit(1);
  }
  return t1 - t0;
}

double quz_extract(const fs::path& archive, const fs::path& dest) {
  // The timer starts before Open, so the extract time includes reading the archive's index as well
  // as writing every file.
  double t0 = now();
  std::unique_ptr<FdFile> f;
  FdFile::Open(archive.string(), false, &f);
  Archive a;
  NoCallback cb;
  if (a.Open(std::move(f), &cb) != S_OK) {
    fprintf(stderr, "quz: open failed\n");
    exit(1);
  }
  for (uint32_t i = 0; i < a.items().size(); ++i) {
    const Item& it = a.items()[i];
    std::string rel = win::Utf16ToUtf8(it.path);
    // Backslashes in stored paths become slashes so that fs::path splits them into folders.
    for (char& c : rel)
      if (c == '\\') c = '/';
    fs::path p = dest / rel;
    if (it.isDir) {
      fs::create_directories(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    FileSink sink;
    sink.f = fopen(p.c_str(), "wb");
    int32_t result = 0;
    // Both the HRESULT and the per-item result must report success. Any failure ends the program.
    if (a.Extract(i, &sink, nullptr, &result) != S_OK || result != kResultOk) {
      fprintf(stderr, "quz: extract failed %s\n", rel.c_str());
      exit(1);
    }
    fclose(sink.f);
  }
  return now() - t0;
}

double run(const std::string& cmd) {
  double t0 = now();
  // 7z output is discarded, and a nonzero exit status ends the benchmark. The measured time
  // includes starting the shell.
  if (system((cmd + " >/dev/null").c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  // The size is given in MiB and shifted by 20 into bytes, e.g. 200 becomes 209715200.
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 200;
  const char* tmp = getenv("TMPDIR");
  // The work folder is the second argument if given, else a non-empty TMPDIR, else /tmp. The
  // process id in the name keeps concurrent runs apart.
  fs::path work = fs::path(argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp")) / ("quzbench." + std::to_string(getpid()));
  fs::path corpus = work / "corpus";
  fs::create_directories(corpus);
  make_corpus(corpus, mib << 20);
  // hardware_concurrency may return 0, so at least one thread is used.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  printf("corpus: %llu MiB, %u cores\n", static_cast<unsigned long long>(mib), cores);
  printf("%-28s %10s %10s %12s\n", "", "pack s", "unpack s", "size");
  struct Result {
    double pack, unpack;
    uintmax_t size;
  } q1, qn, z1, zn;
  // Each run writes its own archive and extraction folder, so no measurement reuses another run's
  // output.
  q1.pack = quz_compress(corpus, work / "a1.quz", 1);
  q1.size = fs::file_size(work / "a1.quz");
  q1.unpack = quz_extract(work / "a1.quz", work / "x1");
  qn.pack = quz_compress(corpus, work / "an.quz", cores);
  qn.size = fs::file_size(work / "an.quz");
  qn.unpack = quz_extract(work / "an.quz", work / "xn");
  // 7z runs inside the corpus and adds ".", so its stored paths are relative like the quz ones.
  // The single quotes keep paths with spaces as one argument.
  std::string seven = "cd '" + corpus.string() + "' && 7z a -t7z -m0=LZMA:d=1m -ms=off ";
  z1.pack = run(seven + "-mmt=1 '" + (work / "a1.7z").string() + "' .");
  z1.size = fs::file_size(work / "a1.7z");
  z1.unpack = run("7z x -y -o'" + (work / "y1").string() + "' '" + (work / "a1.7z").string() + "'");
  zn.pack = run(seven + "-mmt=on '" + (work / "an.7z").string() + "' .");
  zn.size = fs::file_size(work / "an.7z");
  zn.unpack = run("7z x -y -o'" + (work / "yn").string() + "' '" + (work / "an.7z").string() + "'");
  auto line = [](const char* name, const Result& r) {
    printf("%-28s %10.2f %10.2f %12ju\n", name, r.pack, r.unpack, r.size);
  };
  line("quz level 5, 1 thread", q1);
  line("quz level 5, all threads", qn);
  line("7z LZMA d=1m, 1 thread", z1);
  line("7z LZMA d=1m, all threads", zn);
  // A ratio below 1 favours quz: packing in 2.0 s against 7z's 4.0 s prints 0.50.
  printf("ratios quz/7z: 1 thread  pack %.2f unpack %.2f size %.3f\n", q1.pack / z1.pack, q1.unpack / z1.unpack,
         static_cast<double>(q1.size) / z1.size);
  printf("ratios quz/7z: all       pack %.2f unpack %.2f size %.3f\n", qn.pack / zn.pack, qn.unpack / zn.unpack,
         static_cast<double>(qn.size) / zn.size);
  fs::remove_all(work);
  return 0;
}
