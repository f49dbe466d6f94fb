// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class TTempDir {
 public:
  explicit TTempDir(const std::string& prefix = "qvm-test") {
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
    if (ec) name = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) FPath = name;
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
