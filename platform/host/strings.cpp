// The kernel's string and copy routines. None of them lets another thread run, so that a seed replays
// the same with tracing on or off.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/internal/formatter.h"
#include "host/internal/objects.h"

namespace host::internal {
namespace {

// Text that does not fit is cut, not refused, and the status tells. With 4 bytes, "abcde" is
// stored as "abc" and a terminator, and gives STATUS_BUFFER_OVERFLOW.
NTSTATUS Store(char* destination, size_t bytes, std::string_view text)
{
    // Without this, bytes - 1 would wrap round to a huge count.
    if (bytes == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const size_t stored = text.copy(destination, bytes - 1);
    destination[stored] = '\0';
    return stored == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// A counted string needs no terminator, and gets none.
NTSTATUS Store(UNICODE_STRING& destination, std::string_view text)
{
    // MaximumLength counts bytes, so a capacity of 7 holds 3 letters.
    const size_t stored = std::min(text.size(), destination.MaximumLength / sizeof(char16_t));
    std::copy_n(text.begin(), stored, destination.Buffer);
    destination.Length = static_cast<uint16_t>(stored * sizeof(char16_t));
    return stored == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

} // namespace

// Each UTF-16 unit gives one char, so the length is kept; a surrogate pair becomes two question
// marks.
std::string Narrow(std::u16string_view text)
{
    constexpr char16_t kLastAscii = 0x7F;
    std::string narrow;
    for (const char16_t letter : text) {
        narrow += letter <= kLastAscii ? static_cast<char>(letter) : '?';
    }
    return narrow;
}

std::string Narrow(const UNICODE_STRING& text)
{
    if (text.Length % sizeof(char16_t) != 0 || text.Length > text.MaximumLength) {
        Fail("a UNICODE_STRING has an impossible length");
    }
    return Narrow(std::u16string_view(text.Buffer, text.Length / sizeof(char16_t)));
}

} // namespace host::internal

using namespace host::internal;

// The buffer is the caller's own text, not a copy, so that text must outlive the string. Only
// MaximumLength counts the terminator: "abc" gives a Length of 6 and a MaximumLength of 8.
void RtlInitUnicodeString(UNICODE_STRING* string, const char16_t* text)
{
    *string = {};
    if (text != nullptr) {
        string->Length = static_cast<uint16_t>(std::u16string_view(text).size() * sizeof(char16_t));
        string->MaximumLength = static_cast<uint16_t>(string->Length + sizeof(char16_t));
        string->Buffer = const_cast<char16_t*>(text);
    }
}

NTSTATUS RtlInt64ToUnicodeString(uint64_t value, uint32_t base, UNICODE_STRING* string)
{
    RequirePassive(__func__);
    const uint32_t radix = base != 0 ? base : 10;
    if (radix != 2 && radix != 8 && radix != 10 && radix != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string digits;
    // The body runs once even for 0, which gives "0". Digits come out lowest first, hence the
    // insertion at the front: 26 in base 16 gives A, then 1, and reads "1A".
    do {
        digits.insert(digits.begin(), "0123456789ABCDEF"[value % radix]);
        value /= radix;
    } while (value != 0);
    return Store(*string, digits);
}

NTSTATUS RtlUnicodeStringPrintf(UNICODE_STRING* string, const char16_t* format, ...)
{
    RequirePassive(__func__);
    va_list arguments;
    va_start(arguments, format);
    const std::string text = FormatAsKernel(Narrow(format), FormatWidth::Wide, arguments);
    va_end(arguments);
    return Store(*string, text);
}

NTSTATUS RtlStringCbCopyA(char* destination, size_t bytes, const char* source)
{
    // The scan stops after bytes characters, so a longer source needs no terminator. It still
    // yields one character more than Store can keep, and so is reported as cut.
    return Store(destination, bytes, std::string_view(source, strnlen(source, bytes)));
}

NTSTATUS RtlStringCbPrintfA(char* destination, size_t bytes, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const NTSTATUS status = RtlStringCbVPrintfA(destination, bytes, format, arguments);
    va_end(arguments);
    return status;
}

NTSTATUS RtlStringCbVPrintfA(char* destination, size_t bytes, const char* format, va_list arguments)
{
    return Store(destination, bytes, FormatAsKernel(format, FormatWidth::Narrow, arguments));
}

int memcpy_s(void* destination, size_t destinationBytes, const void* source, size_t bytes)
{
    // Copying nothing succeeds before the pointers are looked at, so they may be null here.
    if (bytes == 0) {
        return 0;
    }
    if (destination == nullptr) {
        return EINVAL;
    }
    // A failed copy leaves the destination zeroed, without its old bytes. Asked to copy 8 bytes
    // into 4, it clears 4 and returns ERANGE.
    if (source == nullptr || bytes > destinationBytes) {
        std::memset(destination, 0, destinationBytes);
        return source == nullptr ? EINVAL : ERANGE;
    }
    std::memcpy(destination, source, bytes);
    return 0;
}
