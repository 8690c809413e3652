/*
 * Formats a message in two passes, first measuring and then filling a buffer, and prints it to
 * standard error as one prefixed, printable line.
 */
#include "app/say.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "app/printable.h"

void (*before_message)() = nullptr;

void say(const char* format, ...) {
    if (before_message != nullptr) {
        before_message();
    }
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The measuring call uses up args, so the copy feeds the filling call.
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> line(size > 0 ? static_cast<std::size_t>(size) + 1 : 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    std::fprintf(stderr, "deltawright-apply: %s\n", printable(line.data()).c_str());
}
