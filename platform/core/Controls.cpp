/*
 * Applies layout properties to the drawn controls: each SetProperty takes the names its control
 * draws, raises EComponentError on a value it cannot draw, and hands every other name to
 * TControl::SetProperty, whose false answer lets the window's loader report the name as not found.
 */
#include "platform/Controls.h"

#include "platform/Exceptions.h"

namespace platform {

// Only these three colour names are known; any other name raises EComponentError naming it.
std::uint32_t ColorByName(const std::string& name) {
  if (name == "claWhite") return claWhite;
  if (name == "claGainsboro") return claGainsboro;
  if (name == "claBlack") return 0xFF000000;
  throw EComponentError(FromUtf8("Unknown colour " + name));
}

bool TRectangle::SetProperty(const std::string& name, const TLayoutValue& value) {
  if (name == "Fill.Color") {
    fillColor_ = ColorByName(value.AsName(name));
  } else if (name == "Stroke.Color") {
    strokeColor_ = ColorByName(value.AsName(name));
  } else if (name == "Stroke.Thickness") {
    strokeThickness_ = static_cast<float>(value.AsNumber(name));
  } else if (name == "Fill.Kind" || name == "Stroke.Kind") {
    // Kind is accepted only as Solid, the one fill the rectangle draws; the value is otherwise
    // unused.
    if (value.AsName(name) != "Solid") {
      throw EComponentError(FromUtf8("Only solid fills are drawn: " + name));
    }
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

bool TImage::SetProperty(const std::string& name, const TLayoutValue& value) {
  if (name == "MultiResBitmap") {
    if (value.kind != TLayoutValue::Kind::Collection) {
      throw EComponentError(u"Property MultiResBitmap needs a collection");
    }
    // Cleared first, so a second MultiResBitmap in the layout replaces the items rather than
    // adding to them.
    items_.clear();
    for (const TLayoutProperties& item : value.items) {
      // An item without a Scale key keeps scale 1.
      TBitmapItem bitmap{1, {}};
      for (const auto& [key, v] : item) {
        if (key == "Scale") {
          bitmap.scale = static_cast<float>(v.AsNumber(key));
        } else if (key == "Png") {
          bitmap.resource = ToUtf8(v.AsText(key));
        } else {
          throw EComponentError(FromUtf8("Property " + key + " not found in a bitmap item"));
        }
      }
      // A picture that the program does not carry is an error of the layout, found at load.
      LoadResource(bitmap.resource);
      items_.push_back(std::move(bitmap));
    }
  } else if (name == "WrapMode") {
    if (value.AsName(name) != "Fit") throw EComponentError(u"Only the Fit wrap mode is drawn");
  } else if (name == "MultiResBitmap.Width" || name == "MultiResBitmap.Height") {
    // The nominal size of the picture plays no part in drawing.
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

bool TLabel::SetProperty(const std::string& name, const TLayoutValue& value) {
  if (name == "Text") {
    text_ = value.AsText(name);
    return true;
  }
  return TControl::SetProperty(name, value);
}

}  // namespace platform
