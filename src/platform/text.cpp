/*
 * Converts text between UTF-8, Latin-1 and wchar_t strings, measures and cuts it in UTF-16 units,
 * and fills printf-style formats. Nothing is kept between calls. Where wchar_t is 16 bits wide a
 * character above U+FFFF takes two elements, where it is 32 bits wide one, so the code branches on
 * that size to give the same unit counts on both. Malformed input is replaced and never reported,
 * so callers get no error to check.
 */
#include "platform/text.h"

namespace qrv {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// With 16-bit wchar_t, U+1F600 less 0x10000 is 0xF600, whose top ten bits give 0xD83D and low ten
// 0xDE00.
void AppendCodePoint(std::wstring& out, char32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

// Expects a code point already cleared of surrogates and values above U+10FFFF, as WideToUtf8
// does. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::wstring Utf8ToWide(std::string_view in) {
  std::wstring out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    // The smallest value a sequence of this length may carry; anything lower is an overlong form,
    // such as E0 80 80 for zero.
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would exceed U+10FFFF, so
    // they fall to the last branch with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, minimum = 0x10000;
    } else {
      AppendCodePoint(out, kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool valid = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= in.size() || (static_cast<unsigned char>(in[j]) & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(in[j]) & 0x3F);
    }
    // A complete but forbidden sequence yields one U+FFFD for all its bytes, since j is already
    // past them. A sequence cut short leaves j on the offending byte, which is then decoded
    // afresh, so "C3 41" gives U+FFFD and "A".
    if (!valid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      AppendCodePoint(out, kReplacement);
      i = j;  // resume at the first byte that broke the sequence
      continue;
    }
    AppendCodePoint(out, cp);
    i = j;
  }
  return out;
}

std::string WideToUtf8(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = static_cast<char32_t>(in[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      cp &= 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size()) {
        const char32_t low = static_cast<char32_t>(in[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // The inverse of AppendCodePoint: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A
          // surrogate without its partner stays as it is and is replaced below.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    AppendUtf8(out, cp);
  }
  return out;
}

std::wstring Latin1ToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  // Going through unsigned char keeps byte E9 at U+00E9; a signed char would be sign-extended to a
  // different character.
  for (char c : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string WideToLatin1(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    const auto v = static_cast<unsigned long>(c);
    out.push_back(v <= 0xFF ? static_cast<char>(v) : '?');
  }
  return out;
}

namespace {
// A template, so that where wchar_t is 16 bits wide the comparison that cannot be true there is
// never compiled (and never warned about).
template <typename Char>
size_t CountUtf16Units(std::basic_string_view<Char> text) {
  if constexpr (sizeof(Char) == 2) {
    return text.size();
  } else {
    size_t n = 0;
    for (Char c : text) n += static_cast<unsigned long>(c) >= 0x10000 ? 2 : 1;
    return n;
  }
}
}  // namespace

size_t Utf16Length(std::wstring_view wide) { return CountUtf16Units(wide); }

// Stops before the first character that would overrun the limit: "a" followed by U+1F600 with
// units = 2 returns just "a", because the pair would bring the total to 3.
std::wstring TruncateUtf16(std::wstring_view wide, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < wide.size()) {
    const auto c = static_cast<unsigned long>(wide[i]);
    size_t width = 1;
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) width = 2;
      if (used + width > units) break;
      used += width;
      i += width;
      continue;
    }
    width = c >= 0x10000 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    ++i;
  }
  return std::wstring(wide.substr(0, i));
}

std::wstring FormatArg::Render(wchar_t conversion) const {
  switch (conversion) {
    case L's':
      if (kind_ == kText) return text_;
      return kind_ == kSigned ? std::to_wstring(signed_) : std::to_wstring(unsigned_);
    case L'd':
    case L'i':
      if (kind_ == kText) return L"";
      return kind_ == kSigned ? std::to_wstring(signed_) : std::to_wstring(static_cast<long long>(unsigned_));
    case L'u':
      if (kind_ == kText) return L"";
      // A signed value is narrowed to 32 bits first, so -1 prints as 4294967295.
      return kind_ == kUnsigned ? std::to_wstring(unsigned_)
                                : std::to_wstring(static_cast<unsigned long long>(static_cast<unsigned>(signed_)));
    case L'x': {
      if (kind_ == kText) return L"";
      unsigned long long v = kind_ == kUnsigned ? unsigned_ : static_cast<unsigned>(signed_);
      static const wchar_t* digits = L"0123456789abcdef";
      std::wstring out;
      // Digits come out lowest first and are inserted at the front: 26 gives "a", then "1a".
      // Testing at the end lets zero print as "0".
      do {
        out.insert(out.begin(), digits[v % 16]);
        v /= 16;
      } while (v != 0);
      return out;
    }
    default:
      return L"";
  }
}

std::wstring FormatTextArgs(std::wstring_view format, const FormatArg* args, size_t count) {
  std::wstring out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const wchar_t c = format[i];
    // A lone % at the very end is ordinary text.
    if (c != L'%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    size_t j = i + 1;
    if (format[j] == L'%') {
      out.push_back(L'%');
      i = j;
      continue;
    }
    while (j < format.size() && (format[j] == L'l' || format[j] == L'h')) ++j;
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    if (next < count) out += args[next].Render(format[j]);
    // Counts even when no argument is left or the conversion is unknown and renders as nothing.
    // Widths are not parsed: "%5d" spends its argument on '5' and then copies the "d".
    ++next;
    i = j;
  }
  return out;
}

}  // namespace qrv
