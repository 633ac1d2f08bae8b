// Streams: a memory buffer that can be saved to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/String.h"

namespace platform {

class TStream {
 public:
  virtual ~TStream() = default;
  // Appends `count` bytes at the position; returns the count written.
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
};

class TMemoryStream : public TStream {
 public:
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::size_t Size() const { return data_.size(); }
  const std::uint8_t* Memory() const { return data_.data(); }
  void Clear() { data_.clear(); }

  // Creates the file (or empties the one there), writes the whole buffer from its first byte
  // and closes it. EFCreateError "Cannot create file "%s". %s" when it cannot be created (also
  // for a name that no file name carries exactly, see ExactFileName), EWriteError "Stream write
  // error" (+ ": " and the system's text) when it cannot be written.
  void SaveToFile(const String& fileName) const;

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace platform
