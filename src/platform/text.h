// Text conversions and formatting shared by every layer; portable, no OS calls.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qrv {

// UTF-8 to wide text. Invalid sequences become U+FFFD, as the Windows default conversion does.
std::wstring Utf8ToWide(std::string_view utf8);
// Wide text to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
// One byte per character (ISO 8859-1) in both directions; characters above U+00FF become '?'.
std::wstring Latin1ToWide(std::string_view bytes);
std::string WideToLatin1(std::wstring_view wide);
// Length in UTF-16 code units, the unit Windows counts "wide characters" in.
size_t Utf16Length(std::wstring_view wide);
// The longest prefix of `wide` that fits in `units` UTF-16 code units (never splits a pair).
std::wstring TruncateUtf16(std::wstring_view wide, size_t units);

// printf-style formatting of wide text, identical on both builds: %s (wide text), %d, %u, %lu,
// %ld, %x, %% are understood; a missing argument formats as nothing.
class FormatArg {
 public:
  FormatArg(const std::wstring& s) : kind_(kText), text_(s) {}
  FormatArg(const wchar_t* s) : kind_(kText), text_(s ? s : L"") {}
  FormatArg(int v) : kind_(kSigned), signed_(v) {}
  FormatArg(long v) : kind_(kSigned), signed_(v) {}
  FormatArg(long long v) : kind_(kSigned), signed_(v) {}
  FormatArg(unsigned v) : kind_(kUnsigned), unsigned_(v) {}
  FormatArg(unsigned long v) : kind_(kUnsigned), unsigned_(v) {}
  FormatArg(unsigned long long v) : kind_(kUnsigned), unsigned_(v) {}
  std::wstring Render(wchar_t conversion) const;

 private:
  enum Kind { kText, kSigned, kUnsigned } kind_;
  std::wstring text_;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
};

std::wstring FormatTextArgs(std::wstring_view format, const FormatArg* args, size_t count);

template <typename... Args>
std::wstring FormatText(std::wstring_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(L"")};
  return FormatTextArgs(format, list, sizeof...(Args));
}

}  // namespace qrv
