// Names as the disks store them, shown as UTF-8 and made safe as host file names.
#include <gtest/gtest.h>

#include <string>

#include "fs/names.h"

namespace {

std::string shown(const std::string& bytes, d88fs::Charset charset)
{
    return d88fs::showName(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), charset);
}

TEST(Names, ShowsTheCharacterSetAndEscapesWhatCannotStandInAPath)
{
    using d88fs::Charset;
    const struct {
        std::string bytes;
        Charset charset;
        std::string expected;
    } cases[] = {
        {"HELLO.BAS", Charset::jisX0201, "HELLO.BAS"},
        {"a b", Charset::jisX0201, "a b"},
        // Half-width katakana in both sets: 0xB1 0xB2 are "ｱｲ".
        {"\xB1\xB2", Charset::jisX0201, "\xEF\xBD\xB1\xEF\xBD\xB2"},
        {"\xB1", Charset::shiftJis, "\xEF\xBD\xB1"},
        // A kanji in Shift-JIS (0x88 0x9F is U+4E9C); in JIS X 0201 the same bytes are graphics.
        {"\x88\x9F", Charset::shiftJis, "\xE4\xBA\x9C"},
        {"\x88\x9F", Charset::jisX0201, "%88%9F"},
        // A lead byte with no trail byte after it.
        {"A\x88", Charset::shiftJis, "A%88"},
        // Whatever could split or end a path, or be taken for an escape.
        {"A/B", Charset::jisX0201, "A%2FB"},
        {"50%", Charset::jisX0201, "50%25"},
        {std::string("A\0B\x1B\x7F", 5), Charset::jisX0201, "A%00B%1B%7F"},
        {"\xE0\xFF", Charset::jisX0201, "%E0%FF"},
        {"", Charset::jisX0201, "%20"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.bytes, c.charset), c.expected) << c.expected;
}

TEST(Names, HostNamesNeverLeaveTheirDirectory)
{
    EXPECT_EQ(d88fs::hostName("FILE.TXT"), "FILE.TXT");
    EXPECT_EQ(d88fs::hostName("."), "%2E");
    EXPECT_EQ(d88fs::hostName(".."), "%2E%2E");
    EXPECT_EQ(d88fs::hostName(""), "%20");
    EXPECT_EQ(d88fs::hostName("...").find('/'), std::string::npos);
    // "../x" as stored: its slash is escaped when shown, so it is one name.
    EXPECT_EQ(d88fs::hostName(shown("../x", d88fs::Charset::jisX0201)), "..%2Fx");
    EXPECT_TRUE(d88fs::hasEscapes("..%2Fx"));
    EXPECT_FALSE(d88fs::hasEscapes("FILE"));
}

} // namespace

TEST(Names, TypedNamesGiveTheirBytesBack)
{
    using d88fs::Charset;
    const struct {
        std::string typed;
        Charset charset;
        bool held;
        std::string bytes;
    } cases[] = {
        {"GAME.BAS", Charset::jisX0201, true, "GAME.BAS"},
        {"\xEF\xBD\xB1\xEF\xBD\xB2", Charset::jisX0201, true, "\xB1\xB2"},
        {"\xE4\xBA\x9C", Charset::shiftJis, true, "\x88\x9F"},
        {"A%2FB%01", Charset::jisX0201, true, std::string("A/B\x01")},
        {"50%25", Charset::jisX0201, true, "50%"},
        // What the set has no byte for, and what would be a path.
        {"\xE4\xBA\x9C", Charset::jisX0201, false, ""},
        {"A/B", Charset::jisX0201, false, ""},
        {"\xC3\xA9", Charset::shiftJis, false, ""},
        {"\xFF", Charset::jisX0201, false, ""},
    };
    for (const auto& c : cases) {
        std::string bytes, problem;
        EXPECT_EQ(d88fs::storedName(c.typed, c.charset, bytes, problem), c.held) << c.typed;
        if (c.held) {
            EXPECT_EQ(bytes, c.bytes);
            // Shown again, the bytes are the name typed, escapes as typed.
            EXPECT_EQ(shown(bytes, c.charset), c.typed);
        } else {
            EXPECT_FALSE(problem.empty());
        }
    }
}
