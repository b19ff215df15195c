/*
 * Gives harnesses input memory ending at an unreadable page, and a temporary card folder.
 * EnterScratchCard sets g_card once per process and registers its removal at exit. It must run
 * before WriteCardFile, which builds paths on g_card.
 */
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>

#include "platform/files.h"

namespace qrv::fuzz {

namespace {

std::filesystem::path g_card;

// The card folder goes away with the process, also when libFuzzer ends it.
void RemoveCard() {
  std::error_code ec;
  std::filesystem::remove_all(g_card, ec);
}

}  // namespace

GuardedBytes::GuardedBytes(const uint8_t* data, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up, then adds the guard page: with 4096-byte pages, 5000 bytes take 2 + 1 pages, 0
  // bytes just the guard.
  const size_t pages = (size + page - 1) / page + 1;
  mapped_ = pages * page;
  void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  FUZZ_CHECK(mapping != MAP_FAILED);
  mapping_ = static_cast<char*>(mapping);
  char* guard = mapping_ + mapped_ - page;
  FUZZ_CHECK(mprotect(guard, page, PROT_NONE) == 0);
  // For size 0 this is the guard's own address, so reading even one byte faults.
  char* bytes = guard - size;
  if (size > 0) std::memcpy(bytes, data, size);
  bytes_ = bytes;
}

GuardedBytes::~GuardedBytes() { munmap(mapping_, mapped_); }

void EnterScratchCard() {
  if (!g_card.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "qrv-fuzz-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then holds the real folder name.
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  g_card = pattern;
  std::filesystem::current_path(g_card);
  qrv::fs::AdoptCurrentDirAsCardRoot();
  std::atexit(RemoveCard);
}

void WriteCardFile(const std::string& relative, const uint8_t* data, size_t size) {
  const std::filesystem::path path = g_card / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes buffered bytes, so a late write failure still shows in good().
  out.close();
  FUZZ_CHECK(out.good());
}

}  // namespace qrv::fuzz
