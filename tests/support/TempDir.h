// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class TTempDir {
 public:
  explicit TTempDir(const std::string& prefix = "qvm-test") {
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
    if (ec) name = "/tmp/" + prefix + "-XXXXXX";
#ifdef _WIN32
    // No mkdtemp: a random name, taken only if it is new.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && FPath.empty(); ++attempt) {
      std::string candidate = name.substr(0, name.size() - 6) + std::to_string(random() % 1000000);
      if (std::filesystem::create_directory(candidate, ec)) FPath = candidate;
    }
#else
    if (::mkdtemp(name.data()) != nullptr) FPath = name;
#endif
  }
  ~TTempDir() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  bool Ok() const { return !FPath.empty(); }
  const std::string& Path() const { return FPath; }
  // A name inside the folder.
  std::string File(const std::string& name) const { return FPath + "/" + name; }
  std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(FPath) / name; }
  operator std::filesystem::path() const { return FPath; }

 private:
  std::string FPath;
};
