// The kernel's format strings. They differ from this machine's in their sizes and their wide strings.
#include "host/internal/formatter.h"

#include <cstdlib>

#include "host/internal/objects.h"

namespace host::internal {
namespace {

enum class Size { Default, Byte, Short, Long, Quad, Wide };

// The first match wins, so a longer prefix must stand before its own beginning. With "I" ahead of
// "I64", the format "%I64u" would leave "64u" and fail on the conversion '6'.
constexpr struct {
    std::string_view prefix;
    Size size;
} kSizes[] = {{"I64", Size::Quad}, {"I32", Size::Default}, {"I", Size::Quad},  {"ll", Size::Quad}, {"z", Size::Quad},
              {"l", Size::Long},   {"hh", Size::Byte},     {"h", Size::Short}, {"w", Size::Wide}};

constexpr const char* kNullText = "(null)";

struct Conversion {
    std::string flags;
    int width = 0;
    // Negative means that no precision was given, here as in the host's printf.
    int precision = -1;
    Size size = Size::Default;
    char type = 0;
};

// With a precision, the text need not be terminated.
template <class Char>
std::basic_string_view<Char> Bounded(const Char* text, int precision)
{
    size_t length = 0;
    // A precision of -1 becomes the largest size_t, so the terminator alone ends the loop. The
    // precision is tested first: with 3, text[3] is not read.
    while (length != static_cast<size_t>(precision) && text[length] != 0) {
        ++length;
    }
    return {text, length};
}

// Parses and converts in one pass. Each conversion takes its arguments from m_arguments in order,
// so reading one with the wrong type would also upset those that follow.
class Formatter {
public:
    Formatter(std::string_view format, FormatWidth width, va_list arguments) : m_rest(format), m_width(width)
    {
        // Works on a copy, so the caller's argument list stays where it was; the destructor ends
        // the copy.
        va_copy(m_arguments, arguments);
    }
    ~Formatter() { va_end(m_arguments); }

    std::string Run()
    {
        std::string text;
        while (!m_rest.empty()) {
            if (Skip("%")) {
                text += Convert(Parse());
            } else {
                text += Take();
            }
        }
        return text;
    }

private:
    bool Skip(std::string_view prefix)
    {
        const bool found = m_rest.starts_with(prefix);
        m_rest.remove_prefix(found ? prefix.size() : 0);
        return found;
    }

    char Take()
    {
        // Run takes a character only while some are left, so this failure comes from Parse, for a
        // format such as "%5".
        if (m_rest.empty()) {
            Fail("a format ends inside a conversion");
        }
        const char next = m_rest.front();
        m_rest.remove_prefix(1);
        return next;
    }

    bool NextIsOneOf(std::string_view set) const { return !m_rest.empty() && set.find(m_rest.front()) != set.npos; }

    // Without digits the result is 0, so "%.s" has precision 0 and prints no text. A '*' may yield
    // a negative number: as a width it aligns left, as a precision it counts as none.
    int ParseNumber()
    {
        if (Skip("*")) {
            return va_arg(m_arguments, int);
        }
        int number = 0;
        while (NextIsOneOf("0123456789")) {
            number = number * 10 + (Take() - '0');
        }
        return number;
    }

    // The order of the steps is the grammar's, and also that of the arguments: those for '*' come
    // before the value itself. In "%08x" the 0 is taken as a flag, which leaves 8 as the width.
    Conversion Parse()
    {
        Conversion conversion;
        while (NextIsOneOf("-+ #0")) {
            conversion.flags += Take();
        }
        conversion.width = ParseNumber();
        if (Skip(".")) {
            conversion.precision = ParseNumber();
        }
        for (const auto& [prefix, size] : kSizes) {
            if (Skip(prefix)) {
                conversion.size = size;
                break;
            }
        }
        conversion.type = Take();
        return conversion;
    }

    std::string Convert(const Conversion& conversion)
    {
        switch (conversion.type) {
        case '%':
            return "%";
        case 'd':
        case 'i':
            return Digits(conversion, Number<int8_t, int16_t, int32_t, int64_t>(conversion.size));
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            return Digits(conversion, Number<uint8_t, uint16_t, uint32_t, uint64_t>(conversion.size));
        case 'p':
            // The address becomes 16 upper-case digits without a prefix, so 0x1000 prints as
            // 0000000000001000. A precision has no effect here.
            return Padded(conversion, Format("%016zX", reinterpret_cast<uintptr_t>(va_arg(m_arguments, void*))));
        case 'c':
            return Padded(conversion, std::string(1, static_cast<char>(va_arg(m_arguments, int))));
        case 's':
            return Padded(conversion, TakesWideText(conversion.size) ? WideText(conversion) : Text(conversion));
        case 'Z':
            return Padded(conversion, CountedText(conversion));
        default:
            Fail(Format("a format has the unknown conversion '%c'", conversion.type));
        }
    }

    // The kernel's long has 32 bits, so everything but Quad is read as 32 bits, and the narrower
    // sizes are then cut down: 0x1FF with "hhx" gives ff. The signedness of the types decides how
    // the result widens: a 32-bit -1 stays -1 for 'd' but is ffffffff for 'x'.
    template <class Byte, class Short, class Long, class Quad>
    Quad Number(Size size)
    {
        if (size == Size::Quad) {
            return va_arg(m_arguments, Quad);
        }
        const Long value = va_arg(m_arguments, Long);
        return size == Size::Byte ? static_cast<Byte>(value) : size == Size::Short ? static_cast<Short>(value) : value;
    }

    static std::string Digits(const Conversion& conversion, unsigned long long value)
    {
        // The value is 64 bits wide by now, so the size from the format is replaced by ll. Width
        // and precision go in as arguments: "%-5d" becomes "%-*.*lld" with 5 and -1.
        const std::string native = "%" + conversion.flags + "*.*ll" + conversion.type;
        return Format(native.c_str(), conversion.width, conversion.precision, value);
    }

    static std::string Padded(const Conversion& conversion, const std::string& text)
    {
        const bool left = conversion.flags.find('-') != std::string::npos;
        // A negative width makes printf align left. The absolute value keeps a '-' flag together
        // with a negative '*' from turning the text back to the right. Other flags do not affect
        // text.
        return Format("%*s", left ? -std::abs(conversion.width) : conversion.width, text.c_str());
    }

    bool TakesWideText(Size size) const
    {
        // "%ws" and "%ls" are wide in either kind of format, and "%hs" is narrow in both; a plain
        // "%s" follows the format.
        return size == Size::Wide || size == Size::Long || (size == Size::Default && m_width == FormatWidth::Wide);
    }

    std::string Text(const Conversion& conversion)
    {
        const char* const text = va_arg(m_arguments, const char*);
        // The precision does not shorten the text that stands for a null pointer.
        return text != nullptr ? std::string(Bounded(text, conversion.precision)) : kNullText;
    }

    // The tables that convert wide characters can be paged out.
    std::string WideText(const Conversion& conversion)
    {
        // Checked before the argument is looked at, so a null string at a raised level is a
        // finding too.
        RequirePassive("formatting a wide string");
        const char16_t* const text = va_arg(m_arguments, const char16_t*);
        return text != nullptr ? Narrow(Bounded(text, conversion.precision)) : kNullText;
    }

    std::string CountedText(const Conversion& conversion)
    {
        if (conversion.size != Size::Wide) {
            Fail("a format has %Z without its w");
        }
        RequirePassive("formatting a wide string");
        const UNICODE_STRING* const text = va_arg(m_arguments, const UNICODE_STRING*);
        // A counted string without a buffer prints like a null pointer, even if its length is
        // zero. The precision is not applied.
        return text != nullptr && text->Buffer != nullptr ? Narrow(*text) : kNullText;
    }

    std::string_view m_rest;
    const FormatWidth m_width;
    va_list m_arguments;
};

} // namespace

std::string FormatAsKernel(std::string_view format, FormatWidth width, va_list arguments)
{
    return Formatter(format, width, arguments).Run();
}

} // namespace host::internal
