// The layout format and the window layouts that the program carries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/Exceptions.h"
#include "platform/Layout.h"

using namespace platform;

namespace {

// Reads the whole file into one string; if the file cannot be opened, the string comes back empty
// instead of raising an error, and ParseLayout then gets empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Scans the properties in their stored order and returns the first one whose name matches exactly.
// A missing name throws std::runtime_error rather than EComponentError, so the test reports it
// apart from a layout error.
const TLayoutValue& Property(const TLayoutObject& object, const std::string& name) {
  for (const auto& [key, value] : object.properties) {
    if (key == name) return value;
  }
  throw std::runtime_error("no property " + name);
}

}  // namespace

TEST(LayoutTest, ParsesEveryKindOfValueAndNestedObjects) {
  // The text has one of each value kind: a quoted string with a doubled quote, an integer, a
  // decimal, a bare name, a set, an empty set, an item collection and a nested object.
  const TLayoutObject root = ParseLayout(R"(
object Root: TThing
  Caption = 'It''s a test'
  Width = 440
  Scale = 1.5
  Style = None
  Icons = [A, B]
  Empty = []
  Items = <
    item
      Scale = 2
      Png = 'x.png'
    end>
  object Child: TChild
    Text = 'ñ'
  end
end
)");
  EXPECT_EQ(root.name, "Root");
  EXPECT_EQ(root.className, "TThing");
  // The doubled quote inside 'It''s a test' reads back as a single quote.
  EXPECT_EQ(Property(root, "Caption").AsText("Caption"), u"It's a test");
  EXPECT_EQ(Property(root, "Width").AsInt("Width"), 440);
  EXPECT_DOUBLE_EQ(Property(root, "Scale").AsNumber("Scale"), 1.5);
  EXPECT_EQ(Property(root, "Style").AsName("Style"), "None");
  EXPECT_EQ(Property(root, "Icons").set, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(Property(root, "Empty").set.empty());
  ASSERT_EQ(Property(root, "Items").items.size(), 1u);
  ASSERT_EQ(root.children.size(), 1u);
  // The non-ASCII letter checks that the layout text is read as UTF-8 into the UTF-16 string type.
  EXPECT_EQ(Property(root.children[0], "Text").AsText("Text"), u"ñ");
}

TEST(LayoutTest, MalformedLayoutsNameTheLine) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"object A: TA\n  X = 1\n", "line 3"},           // no end
      {"object A: TA\n  X 1\nend\n", "line 2"},        // no '='
      {"object A: TA\n  X = 'open\nend\n", "line 2"},  // unterminated string
      {"object A: TA\nend\nend\n", "line 3"},          // text after the end
      {"thing A: TA\nend\n", "line 1"},
  };
  for (const auto& c : cases) {
    try {
      ParseLayout(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EComponentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
}

TEST(LayoutTest, WrongKindsOfValuesAreErrors) {
  const TLayoutObject root = ParseLayout("object A: TA\n  X = 'text'\nend\n");
  // A quoted string is refused both as a number and as a boolean.
  EXPECT_THROW(Property(root, "X").AsNumber("X"), EComponentError);
  EXPECT_THROW(Property(root, "X").AsBool("X"), EComponentError);
}

TEST(LayoutTest, TheWindowLayoutsParse) {
  // Parses the layout files kept in the source folder, so any edit to them that breaks the format
  // or changes the order of the children fails here.
  const TLayoutObject splash = ParseLayout(ReadFile(BRUMELO_SOURCE_DIR "/app/layouts/tformsplash"));
  EXPECT_EQ(splash.className, "TFormSplash");
  ASSERT_EQ(splash.children.size(), 3u);
  EXPECT_EQ(splash.children[0].name, "Rectangle1");
  EXPECT_EQ(splash.children[1].name, "Image");
  EXPECT_EQ(splash.children[2].name, "Label1");
  const TLayoutObject main = ParseLayout(ReadFile(BRUMELO_SOURCE_DIR "/app/layouts/tformmain"));
  EXPECT_EQ(Property(main, "Caption").AsText("Caption"), u"Brumelo Cloud");
  EXPECT_EQ(Property(main, "OnCreate").AsName("OnCreate"), "FormCreate");
}
