#include "platform/Classes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Path.h"

namespace platform {

namespace {

[[noreturn]] void ThrowWriteError(int error) {
  if (error == 0) throw EWriteError(u"Stream write error");
  throw EWriteError(u"Stream write error: " + SystemErrorMessage(error));
}

}  // namespace

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  data_.insert(data_.end(), bytes, bytes + count);
  return count;
}

void TMemoryStream::SaveToFile(const String& fileName) const {
  const auto cannotCreate = [&fileName](int error) {
    return EFCreateError(Format(u"Cannot create file \"%s\". %s",
                                {TPath::GetFullPath(fileName), SystemErrorMessage(error)}));
  };
  // Cut short or mended, the name would be another file's, which would then be emptied.
  std::string name;
  if (!ExactFileName(fileName, name)) throw cannotCreate(EINVAL);
  // An existing file is emptied and written in place, not replaced.
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw cannotCreate(errno);
  std::size_t written = 0;
  while (written < data_.size()) {
    const ssize_t n = write(fd, data_.data() + written, data_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : 0;
      close(fd);
      ThrowWriteError(error);
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing close can be the first report of a failed write (NFS, quotas).
  if (close(fd) != 0 && errno != EINTR) ThrowWriteError(errno);
}

}  // namespace platform
