// The plain controls that the layouts use: a filled rectangle, an image and a text label.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Forms.h"

namespace platform {

// ARGB colours by the names that layouts use.
constexpr std::uint32_t claWhite = 0xFFFFFFFF;
constexpr std::uint32_t claGainsboro = 0xFFDCDCDC;
// The colour of a name such as "claWhite"; raises EComponentError for an unknown name.
std::uint32_t ColorByName(const std::string& name);

class TRectangle : public TControl {
 public:
  explicit TRectangle(TComponent* owner);
  bool SetProperty(const std::string& name, const TLayoutValue& value) override;

  std::uint32_t FillColor() const { return fillColor_; }
  std::uint32_t StrokeColor() const { return strokeColor_; }
  float StrokeThickness() const { return strokeThickness_; }

 private:
  std::uint32_t fillColor_ = claWhite;
  std::uint32_t strokeColor_ = 0xFF000000;
  float strokeThickness_ = 1;
};

// A picture drawn fitted (proportions kept, largest size that fits, centred) into the control.
// It holds one bitmap per screen scale and draws the one whose scale matches the screen.
class TImage : public TControl {
 public:
  struct TBitmapItem {
    float scale;
    std::string resource;  // a resource carried by the executable, such as "layouts/logo.png"
  };

  explicit TImage(TComponent* owner);
  bool SetProperty(const std::string& name, const TLayoutValue& value) override;
  const std::vector<TBitmapItem>& MultiResBitmap() const { return items_; }

 private:
  std::vector<TBitmapItem> items_;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner);
  bool SetProperty(const std::string& name, const TLayoutValue& value) override;
  const String& Text() const { return text_; }

 private:
  String text_;
};

}  // namespace platform
