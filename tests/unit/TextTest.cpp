// Text conversion and message formatting: the boundary where UTF-16 meets the system.
#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "platform/String.h"
#include "platform/WebBrowser.h"

using namespace platform;

TEST(TextTest, Utf8RoundTripsEveryPlane) {
  const String text = u"a é € 𝄞 Ñ";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_EQ(ToUtf8(text), "a \xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xC3\x91");
}

TEST(TextTest, LoneSurrogatesAndBadBytesBecomeReplacementCharacters) {
  // A high surrogate with no partner cannot be encoded, so ToUtf8 emits replacement bytes instead
  // of failing or dropping it.
  EXPECT_EQ(ToUtf8(String(1, u'\xD800')), "\xEF\xBF\xBD");
  // The literal is split so that "b" is not read as part of the hex escape, since a C++ hex escape
  // consumes every hex digit that follows.
  EXPECT_EQ(FromUtf8("a\xFF"
                     "b"),
            u"a\uFFFDb");
}

TEST(TextTest, StrictDecodingRejectsWhatLenientDecodingReplaces) {
  String out = u"unchanged";
  for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xE9"}) {
    EXPECT_FALSE(TryFromUtf8Strict(bad, out)) << bad;
  }
  // None of the four rejected inputs wrote a partial result into out.
  EXPECT_EQ(out, u"unchanged");
  ASSERT_TRUE(TryFromUtf8Strict("\xC3\xA9", out));
  EXPECT_EQ(out, u"é");
}

TEST(TextTest, FormatFillsDirectivesInTurn) {
  EXPECT_EQ(Format(u"Cannot create file \"%s\". %s", {u"/x/y", u"No such file or directory"}),
            u"Cannot create file \"/x/y\". No such file or directory");
  EXPECT_EQ(Format(u"Error %d accessing to %s: %s", {std::int64_t{7}, u"http://h/", u"refused"}),
            u"Error 7 accessing to http://h/: refused");
  // A doubled percent gives one literal percent and uses up no argument.
  EXPECT_EQ(Format(u"100%% of %s", {u"it"}), u"100% of it");
  // A directive with no argument left is copied through literally.
  EXPECT_EQ(Format(u"%s and %s", {u"one"}), u"one and %s");
}

TEST(TextTest, MessageBoxTextGainsAFullStopOnlyAfterCharactersAboveIt) {
  EXPECT_EQ(MessageForDisplay(u"Cannot open file"), u"Cannot open file.");
  EXPECT_EQ(MessageForDisplay(u"Done."), u"Done.");
  EXPECT_EQ(MessageForDisplay(u"Why?"), u"Why?.");           // '?' is above '.'
  EXPECT_EQ(MessageForDisplay(u"quoted \""), u"quoted \"");  // '"' is below '.'
  // Empty input has no last character to test, so no stop is added.
  EXPECT_EQ(MessageForDisplay(u""), u"");
}

TEST(TextTest, BrowserAddressLosesControlCharactersAndBlanksAtBothEnds) {
  // Only the ends are trimmed, so the inner space survives.
  EXPECT_EQ(TrimControlAndBlank(u" \t\r\nhttp://h/?n=a b \x01"), u"http://h/?n=a b");
  EXPECT_EQ(TrimControlAndBlank(u"   "), u"");
}
