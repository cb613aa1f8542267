#pragma once

// Shared by the fuzz targets: a private home for the ones that touch files,
// and a crash that names the broken property.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// Aborts with `what`: libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A fresh ZEK_HOME below the temporary folder, made once per process, so
// that a target never writes into a real home.
inline const std::filesystem::path& private_home() {
  static const std::filesystem::path home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vell-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("cannot make a temporary home");
    setenv("ZEK_HOME", tmpl.c_str(), 1);
    return std::filesystem::path(tmpl);
  }();
  return home;
}

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values
// beyond U+10FFFF).
inline bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace fuzz
