// printf as the kernel has it.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace host::internal {

// In a wide format, a plain %s takes a wide string.
enum class FormatWidth { Narrow, Wide };

std::string FormatAsKernel(std::string_view format, FormatWidth width, va_list arguments);

} // namespace host::internal
