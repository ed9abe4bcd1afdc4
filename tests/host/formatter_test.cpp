// The kernel's format strings, where they differ from this machine's.
#include <gtest/gtest.h>

#include "host/system.h"

namespace host {
namespace {

// Formats into a fixed 80-byte buffer and fails the calling test unless the status is success, so
// a result longer than 79 characters shows up as a failure and not as a silently shortened string.
template <class... Arguments>
std::string Printed(const char* format, Arguments... arguments)
{
    char text[80];
    EXPECT_EQ(RtlStringCbPrintfA(text, sizeof(text), format, arguments...), STATUS_SUCCESS);
    return text;
}

TEST(Formatter, KnowsTheKernelsSizesAndStrings)
{
    const System system;
    EXPECT_EQ(Printed("%012I64X %Iu %lld", 0x1234567890ULL, size_t{1} << 32, -1LL), "001234567890 4294967296 -1");
    // In these formats l means 32 bits, so -1 gives eight digits even where the host's long has
    // 64. The h keeps the low 16 bits of 0x12345.
    EXPECT_EQ(Printed("%lx %ld %hx %08X", -1, -1, 0x12345, STATUS_UNSUCCESSFUL), "ffffffff -1 2345 C0000001");
    EXPECT_EQ(Printed("%p|%-4s|%.*s|%s|%c%%", nullptr, "a", 2, "abc", nullptr, 'z'),
              "0000000000000000|a   |ab|(null)|z%");

    char16_t buffer[6];
    // Both lengths of a UNICODE_STRING count bytes, not characters: empty now, with room for 12.
    UNICODE_STRING counted{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&counted, u"%s_%02X", u"ab", 10), STATUS_SUCCESS);
    EXPECT_EQ(Printed("%wZ %ws", &counted, u"wide"), "ab_0A wide");
    // The new text replaces the old one and shortens the length, so the print below stops after
    // three characters.
    EXPECT_EQ(RtlInt64ToUnicodeString(0xABC, 16, &counted), STATUS_SUCCESS);
    EXPECT_EQ(Printed("%wZ", &counted), "ABC");
}

TEST(Formatter, CutsAndTerminatesWhatDoesNotFit)
{
    char text[4];
    EXPECT_EQ(RtlStringCbPrintfA(text, sizeof(text), "%d", 1234), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(text, "123");
    EXPECT_EQ(RtlStringCbCopyA(text, sizeof(text), "abcd"), STATUS_BUFFER_OVERFLOW);
    // Three characters and the terminator fill the four bytes exactly, which still counts as
    // fitting.
    EXPECT_EQ(RtlStringCbCopyA(text, sizeof(text), "xyz"), STATUS_SUCCESS);
    EXPECT_STREQ(text, "xyz");
}

} // namespace
} // namespace host
