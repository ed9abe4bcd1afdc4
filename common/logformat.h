// A message's format, checked against its arguments when it is compiled.
//
// The compiler's own printf check does not know the kernel's conversions, and an argument of the
// wrong width would print whatever lies beside it.
#pragma once

#include <atomic>
#include <type_traits>

#include "platform/kernel.h"

// What is passed for an argument: an enumeration or a flag as its number, an atomic as its value.
template <typename T>
constexpr auto LogArgument(const T& value)
{
    if constexpr (std::is_enum_v<T>) {
        return +static_cast<std::underlying_type_t<T>>(value);
    } else {
        return +value;
    }
}

template <typename T>
auto LogArgument(const std::atomic<T>& value)
{
    return LogArgument(value.load());
}

template <typename... Args>
class LogFormat {
public:
    template <size_t N>
    consteval LogFormat(const char (&text)[N]) : m_Text(text)
    {
        if (!Matches(text)) {
            FormatDoesNotMatchItsArguments();
        }
    }

    // A format that is picked at run time, from a table, goes unchecked.
    template <typename T>
    requires std::is_same_v<T, const char*>
    constexpr LogFormat(const T& text) : m_Text(text) {}

    constexpr const char* Text() const { return m_Text; }

private:
    enum class Kind { End, Bits32, Bits64, String, WideString, UnicodeString, Pointer };

    static void FormatDoesNotMatchItsArguments();

    template <typename T>
    static constexpr Kind KindOf()
    {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
        if constexpr (std::is_integral_v<T>) {
            return sizeof(T) == sizeof(uint64_t) ? Kind::Bits64 : Kind::Bits32;
        } else if constexpr (std::is_same_v<Pointee, char>) {
            return Kind::String;
        } else if constexpr (std::is_same_v<Pointee, char16_t>) {
            return Kind::WideString;
        } else if constexpr (std::is_same_v<Pointee, UNICODE_STRING>) {
            return Kind::UnicodeString;
        } else {
            return Kind::Pointer;
        }
    }

    static constexpr bool Skip(const char*& text, const char* prefix)
    {
        size_t length = 0;
        for (; prefix[length] != '\0'; ++length) {
            if (text[length] != prefix[length]) {
                return false;
            }
        }
        text += length;
        return true;
    }

    static constexpr Kind NextConversion(const char*& text)
    {
        while (*text != '\0' && *text != '%') {
            ++text;
        }
        if (!Skip(text, "%")) {
            return Kind::End;
        }
        while (*text == '-' || *text == '.' || (*text >= '0' && *text <= '9')) {
            ++text;
        }
        if (Skip(text, "ll") || Skip(text, "I")) {
            return Kind::Bits64;
        }
        if (Skip(text, "w")) {
            return *text == 'Z' ? Kind::UnicodeString : Kind::WideString;
        }
        if (*text == 's') {
            return Kind::String;
        }
        return *text == 'p' ? Kind::Pointer : Kind::Bits32;
    }

    static constexpr bool Matches(const char* text)
    {
        return (... && (NextConversion(text) == KindOf<Args>())) && NextConversion(text) == Kind::End;
    }

    const char* m_Text;
};
