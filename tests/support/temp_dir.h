#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// A fresh folder below the system's temporary folder for one test case.
// Removed when the case passes; kept (and named on stderr) when it fails, so
// the store a failing case left behind can be inspected.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores
// the previous value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A store of its own for one case: a fresh folder (`folder()`), of which
// the subfolder `store` (the folder itself when `store` is empty) is
// ZEK_HOME for the object's lifetime, in this process and in every child it
// starts. A case keeps beside the store what lies outside it: a working
// folder, a HOME, the stand-in `claude`'s records.
class FreshHome {
 public:
  FreshHome() : FreshHome("") {}
  explicit FreshHome(const std::string& store)
      : home_(store.empty() ? dir_.path() : dir_ / store), env_("ZEK_HOME", home_.c_str()) {}

  // The store: ZEK_HOME.
  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path operator/(const std::string& name) const { return home_ / name; }
  // The fresh folder that holds the store.
  const TempDir& folder() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  ScopedEnv env_;
};

// Runs a test body inside `dir` and goes back afterwards.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path old_;
};

// Writes `contents` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& contents);
// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace testing_support
