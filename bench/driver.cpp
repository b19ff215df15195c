// qrv-bench: the benchmark's helpers that a shell does badly.
//   qrv-bench files DIR COUNT TOTAL_BYTES MIN_BYTES MAX_BYTES SEED
//       writes COUNT files of pseudo-random bytes below DIR (spread over folders), sizes from
//       MIN to MAX (one of each) adding up to TOTAL; prints "files N bytes T smallest S largest L"
//   qrv-bench ver-dat LIST_ANSWER VER_DAT
//       turns a file-list answer ("L", count, 284-byte records with big-endian sizes) into the
//       manifest an update run would write for it (the same records, sizes little-endian)
//   qrv-bench measure OUTPUT_FILE COMMAND [ARGS...]
//       runs COMMAND with stdout and stderr into OUTPUT_FILE; prints
//       "wall_s W max_rss_kib R exit E" (max RSS from wait4, the figure /usr/bin/time -v shows)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct XorShift {
  uint64_t state;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
};

// Sizes skewed towards the small end, as a card's files are: min * (max/min)^(u^k), with k
// chosen so that the sizes add up to the total; the smallest and largest are pinned.
std::vector<uint64_t> PlanSizes(size_t count, uint64_t total, uint64_t smallest, uint64_t largest, uint64_t seed) {
  XorShift rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  std::vector<double> draws(count);
  for (double& u : draws) u = rng.Unit();
  const double ratio = static_cast<double>(largest) / static_cast<double>(smallest);
  auto sizesFor = [&](double k) {
    std::vector<uint64_t> sizes(count);
    for (size_t i = 0; i < count; ++i) {
      sizes[i] = static_cast<uint64_t>(static_cast<double>(smallest) * std::pow(ratio, std::pow(draws[i], k)));
    }
    sizes[0] = largest;
    if (count > 1) sizes[1] = smallest;
    return sizes;
  };
  auto sum = [](const std::vector<uint64_t>& sizes) {
    uint64_t s = 0;
    for (uint64_t v : sizes) s += v;
    return s;
  };
  double low = 0.01;
  double high = 1000.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = std::sqrt(low * high);
    if (sum(sizesFor(mid)) > total) {
      low = mid;
    } else {
      high = mid;
    }
  }
  std::vector<uint64_t> sizes = sizesFor(high);
  // Spread what is left over the middle files so the total is exact.
  uint64_t have = sum(sizes);
  for (size_t i = 2; i < count && have < total; ++i) {
    const uint64_t room = largest - sizes[i];
    const uint64_t add = std::min<uint64_t>(room, (total - have + (count - i) - 1) / (count - i));
    sizes[i] += add;
    have += add;
  }
  return sizes;
}

int MakeFiles(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: qrv-bench files DIR COUNT TOTAL MIN MAX SEED\n");
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  const size_t count = std::strtoull(argv[3], nullptr, 10);
  const uint64_t total = std::strtoull(argv[4], nullptr, 10);
  const uint64_t smallest = std::strtoull(argv[5], nullptr, 10);
  const uint64_t largest = std::strtoull(argv[6], nullptr, 10);
  const uint64_t seed = std::strtoull(argv[7], nullptr, 10);
  if (count == 0 || smallest == 0 || smallest > largest) {
    std::fprintf(stderr, "qrv-bench: bad sizes\n");
    return 2;
  }
  const std::vector<uint64_t> sizes =
      smallest == largest ? std::vector<uint64_t>(count, smallest) : PlanSizes(count, total, smallest, largest, seed);
  XorShift rng{seed + 7};
  std::vector<uint64_t> block(1 << 16);
  uint64_t written = 0;
  const size_t perFolder = 100;
  for (size_t i = 0; i < count; ++i) {
    char folder[32];
    char name[32];
    std::snprintf(folder, sizeof folder, "d%03zu", i / perFolder);
    std::snprintf(name, sizeof name, "f%06zu.bin", i);
    std::filesystem::create_directories(dir / folder);
    const std::string path = (dir / folder / name).string();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    uint64_t left = sizes[i];
    while (left > 0) {
      for (uint64_t& word : block) word = rng.Next();
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, block.size() * sizeof(uint64_t)));
      std::fwrite(block.data(), 1, chunk, out);
      left -= chunk;
    }
    if (std::fclose(out) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    written += sizes[i];
  }
  std::printf("files %zu bytes %llu smallest %llu largest %llu\n", count, static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(*std::min_element(sizes.begin(), sizes.end())),
              static_cast<unsigned long long>(*std::max_element(sizes.begin(), sizes.end())));
  return 0;
}

int MakeVerDat(int argc, char** argv) {
  constexpr size_t kHeader = 4;
  constexpr size_t kRecord = 284;
  constexpr size_t kSizeOffset = 248;
  if (argc != 4) {
    std::fprintf(stderr, "usage: qrv-bench ver-dat LIST_ANSWER VER_DAT\n");
    return 2;
  }
  FILE* in = std::fopen(argv[2], "rb");
  if (in == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  std::vector<unsigned char> answer;
  unsigned char chunk[65536];
  for (size_t got = std::fread(chunk, 1, sizeof chunk, in); got > 0; got = std::fread(chunk, 1, sizeof chunk, in)) {
    answer.insert(answer.end(), chunk, chunk + got);
  }
  std::fclose(in);
  if (answer.size() < kHeader || answer[0] != 'L' || (answer.size() - kHeader) % kRecord != 0) {
    std::fprintf(stderr, "qrv-bench: %s is not a file list\n", argv[2]);
    return 1;
  }
  for (size_t at = kHeader + kSizeOffset; at < answer.size(); at += kRecord) {
    std::swap(answer[at], answer[at + 3]);
    std::swap(answer[at + 1], answer[at + 2]);
  }
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const size_t records = answer.size() - kHeader;
  const bool written = std::fwrite(answer.data() + kHeader, 1, records, out) == records;
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[3]);
    return 1;
  }
  std::printf("records %zu\n", records / kRecord);
  return 0;
}

int Measure(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qrv-bench measure OUTPUT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    _exit(127);
  }
  close(out);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("wall_s %.3f max_rss_kib %ld exit %d\n", seconds, usage.ru_maxrss, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "files") return MakeFiles(argc, argv);
  if (command == "ver-dat") return MakeVerDat(argc, argv);
  if (command == "measure") return Measure(argc, argv);
  std::fprintf(stderr, "usage: qrv-bench files ... | ver-dat ... | measure ...\n");
  return 2;
}
