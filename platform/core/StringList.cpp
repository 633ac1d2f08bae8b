/*
 * Loads a TStringList from a file. ReadWholeFile reads the bytes, and Decode picks UTF-16 LE or BE
 * from a byte-order mark, else strict UTF-8 with an optional mark. SplitLines then cuts the text
 * at CR, LF or CRLF. Read failures throw EFOpenError with the full path and the system message,
 * and text that does not decode throws EEncodingError.
 */
#include "platform/StringList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Path.h"

namespace platform {

namespace {

constexpr std::u16string_view kNoMapping =
    u"No mapping for the Unicode character exists in the target multi-byte code page";

[[noreturn]] void ThrowNoMapping() { throw EEncodingError(String(kNoMapping)); }

[[noreturn]] void ThrowCannotOpen(const String& fileName, int error) {
  throw EFOpenError(Format(u"Cannot open file \"%s\". %s",
                           {TPath::GetFullPath(fileName), SystemErrorMessage(error)}));
}

// The whole file, or EFOpenError when it cannot be opened or read.
std::string ReadWholeFile(const String& fileName) {
  // Cut short or mended, the name would be another file's.
  std::string name;
  if (!ExactFileName(fileName, name)) ThrowCannotOpen(fileName, EINVAL);
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowCannotOpen(fileName, errno);
  std::string bytes;
  int error = 0;
  struct stat info {};
  // A folder can be opened read-only but not read as a file, so it is reported as EISDIR before
  // any read.
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  // The descriptor is closed on every path past open, before any throw.
  close(fd);
  if (error != 0) ThrowCannotOpen(fileName, error);
  return bytes;
}

// Strict UTF-16: an odd byte count or an unpaired surrogate is not text.
String DecodeUtf16(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) ThrowNoMapping();
  String text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    // Example: the bytes 41 00 in little-endian order give 0x0041, "A".
    text.push_back(static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be directly followed by a low one; the pair is then skipped as a
      // whole.
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) ThrowNoMapping();
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      ThrowNoMapping();
    }
  }
  return text;
}

String Decode(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  // The UTF-8 mark is only dropped; input with no mark at all is read as UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  String text;
  if (!TryFromUtf8Strict(bytes, text)) ThrowNoMapping();
  return text;
}

std::vector<String> SplitLines(std::u16string_view text) {
  std::vector<String> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // Example: "a\r\nb\n\nc" gives "a", "b", "", "c". A final line break adds no empty last line,
    // and empty text gives no lines.
    const std::size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    // A lone CR also ends a line; only the CR LF pair is taken as a single break.
    if (text[end] == u'\r' && start < text.size() && text[start] == u'\n') ++start;
  }
  return lines;
}

}  // namespace

// The file is read completely before decoding, so an unreadable file also leaves the list
// unchanged.
void TStringList::LoadFromFile(const String& fileName) { LoadFromBytes(ReadWholeFile(fileName)); }

void TStringList::LoadFromBytes(std::string_view bytes) {
  // Decoded as a whole first: a bad byte in any line fails the load and leaves the list as it was.
  lines_ = SplitLines(Decode(bytes));
}

}  // namespace platform
