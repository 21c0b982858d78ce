#include <hyl/unicode.h>

#include <gtest/gtest.h>

namespace {

TEST(Unicode, RoundTripAndMalformedInput)
{
    const char16_t* wide = u"a\u00e9\u20ac\U0001F600";
    EXPECT_EQ(hyl::Utf16ToUtf8(wide), "a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(hyl::Utf8ToUtf16("a\u00e9\u20ac\U0001F600"), wide);

    const struct {
        std::string Utf8;
        std::u16string Utf16;
    } malformed[] = {
        {"\xC3", u"\uFFFD"},             // truncated sequence
        {"\xC3(", u"\uFFFD("},           // bad continuation keeps the next character
        {"\xC0\xAF", u"\uFFFD\uFFFD"},   // overlong lead byte
        {"\xE0\x80\xAF", u"\uFFFD"},     // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD"},     // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"}, // beyond U+10FFFF
    };
    for (const auto& m : malformed) {
        EXPECT_EQ(hyl::Utf8ToUtf16(m.Utf8), m.Utf16);
    }
    EXPECT_EQ(hyl::Utf16ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\uFFFDx");
    EXPECT_EQ(hyl::Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\uFFFD");
}

} // namespace
