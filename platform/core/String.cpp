/*
 * Converts between UTF-8 bytes and the UTF-16 String and provides small helpers on UTF-16 views.
 * FromUtf8 and TryFromUtf8Strict both walk the bytes with DecodeUtf8 and write through
 * AppendUtf16. The first replaces each bad byte with U+FFFD and carries on, while the second
 * rejects the whole input. ToUtf8 joins surrogate pairs and writes through AppendUtf8.
 */
#include "platform/String.h"

namespace platform {

namespace {

// Expects a scalar value up to 0x10FFFF; for example U+00E9 becomes 0xC3 0xA9.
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

void AppendUtf16(String& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Example: U+1F600 minus 0x10000 is 0xF600, giving high unit 0xD800+0x3D = 0xD83D and low unit
    // 0xDC00+0x200 = 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when it is not valid.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid, so nothing is read past the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below min 0x80), values above U+10FFFF,
  // and encoded surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

String FromUtf8(std::string_view bytes) {
  String out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t len = DecodeUtf8(bytes, i, cp);
    if (len == 0) {
      AppendUtf16(out, 0xFFFD);
      // Only one byte is skipped, so the next byte may still start a sequence: "\xE2\x28" gives
      // U+FFFD and then "(".
      ++i;
    } else {
      AppendUtf16(out, cp);
      i += len;
    }
  }
  return out;
}

bool TryFromUtf8Strict(std::string_view bytes, String& out) {
  String result;
  result.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t len = DecodeUtf8(bytes, i, cp);
    if (len == 0) return false;
    AppendUtf16(result, cp);
    i += len;
  }
  // out is written only on success, so a rejected input leaves the caller's string unchanged.
  out = std::move(result);
  return true;
}

// Each byte becomes one unit with no decoding, so the result is right for ASCII input only.
String FromAscii(std::string_view ascii) { return String(ascii.begin(), ascii.end()); }

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  // substr clamps its length, so a prefix longer than the text compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

String AfterLastSlash(std::u16string_view text) {
  const auto slash = text.rfind(u'/');
  // With no slash the whole text is returned; a trailing slash gives an empty String.
  return String(slash == std::u16string_view::npos ? text : text.substr(slash + 1));
}

// "%%" gives "%", and "%s" or "%d" takes the next argument whatever it holds. A directive with no
// argument left, an unknown letter and a lone trailing "%" are copied literally, and surplus
// arguments are ignored. For example, pattern "%d%% of %s" with 50 and "disk" gives "50% of disk".
String Format(std::u16string_view pattern, std::initializer_list<FormatArg> args) {
  String out;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    if (c != u'%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    const char16_t d = pattern[i + 1];
    if (d == u'%') {
      out.push_back(u'%');
      ++i;
    } else if ((d == u's' || d == u'd') && next != args.end()) {
      if (const auto* s = std::get_if<std::u16string_view>(&*next)) {
        out += *s;
      } else {
        // Any argument that is not a string view is read as an int64 and written in decimal.
        out += FromAscii(std::to_string(std::get<std::int64_t>(*next)));
      }
      ++next;
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform
