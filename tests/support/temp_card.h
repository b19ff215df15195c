// A fresh, empty card folder that is the current directory (and the card root) for one test.
#pragma once
#include <filesystem>
#include <string>

namespace qrv::test {

class TempCard {
 public:
  TempCard();
  ~TempCard();
  TempCard(const TempCard&) = delete;
  TempCard& operator=(const TempCard&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes `bytes` to a file below the card root ("a/b.txt"), creating its folders.
  void Write(const std::string& relative, const std::string& bytes) const;
  // The file's bytes, or nullopt-like empty string with `exists` false.
  std::string Read(const std::string& relative, bool* exists = nullptr) const;
  bool Exists(const std::string& relative) const;

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace qrv::test
