#include "platform/unicode/unicode.h"

#include <unicode/ucasemap.h>

#include <memory>

namespace unicode {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

std::string to_lower(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language's special rules (Turkish dotless i and the like).
  const std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return ascii_lower(utf8);
  std::string out(utf8.size(), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(utf8);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return ascii_lower(utf8);
}

}  // namespace unicode
