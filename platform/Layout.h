// The layout resources that windows are built from: a small text format of nested objects.
//
//   object FormSplash: TFormSplash
//     Caption = 'FormSplash'        (a string; '' stands for one quote)
//     ClientWidth = 440             (a number)
//     BorderStyle = None            (a name)
//     BorderIcons = []              (a set of names)
//     Image.Items = <               (a collection of items, each with its own properties)
//       item
//         Scale = 1
//       end>
//     object Label1: TLabel
//       ...
//     end
//   end
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/String.h"

namespace platform {

struct TLayoutValue;
using TLayoutProperties = std::vector<std::pair<std::string, TLayoutValue>>;

struct TLayoutValue {
  enum class Kind { Number, Text, Name, Set, Collection };
  Kind kind = Kind::Number;
  double number = 0;
  String text;                           // Text
  std::string name;                      // Name
  std::vector<std::string> set;          // Set
  std::vector<TLayoutProperties> items;  // Collection

  // Checked accessors: each raises EComponentError naming `property` on a value of another kind.
  double AsNumber(const std::string& property) const;
  int AsInt(const std::string& property) const;
  const String& AsText(const std::string& property) const;
  const std::string& AsName(const std::string& property) const;
  bool AsBool(const std::string& property) const;  // the names True and False
};

struct TLayoutObject {
  std::string name;
  std::string className;
  TLayoutProperties properties;
  std::vector<TLayoutObject> children;
};

// Parses a layout; raises EComponentError with the line number on malformed input.
TLayoutObject ParseLayout(std::string_view text);

// Reads a resource that the program carries inside its executable, such as "layouts/tformmain"
// or "layouts/logo.png"; raises EResNotFound when there is none.
std::string LoadResource(const std::string& name);

}  // namespace platform
