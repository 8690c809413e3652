/*
 * Makes outside text safe to print on a terminal. printable walks the string one character at a
 * time: utf8_length gives the length of a well-formed UTF-8 sequence at that point, and is_control
 * says whether it is a control character. Malformed bytes and control characters are written as
 * \xHH; everything else is copied as it stands.
 */
#include "app/printable.h"

#include <cstdio>
#include <cstring>

std::size_t utf8_length(const unsigned char* text, std::size_t size) {
    const unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads from 0xF5 up would exceed
    // U+10FFFF, so both fall to the else and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, code = lead & 0x07U;
    } else {
        return 0;
    }
    if (length > size) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0U) != 0x80U) {
            return 0;
        }
        code = code << 6 | (text[i] & 0x3FU);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it gives 0
    // rather than 3.
    return code < min || code > 0x10FFFF || surrogate ? 0 : length;
}

bool is_control(const unsigned char* text, std::size_t length) {
    return text[0] < 0x20 || text[0] == 0x7F || (length == 2 && text[0] == 0xC2 && text[1] < 0xA0);
}

std::string printable(const char* text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t size = std::strlen(text);
    std::string out;
    out.reserve(size);
    for (std::size_t at = 0; at < size;) {
        std::size_t n = utf8_length(bytes + at, size - at);
        if (n == 0 || is_control(bytes + at, n)) {
            // A malformed byte is escaped alone and the scan resumes at the next byte, so "\xFF"
            // followed by "A" becomes \xff then A.
            n = n == 0 ? 1 : n;
            for (std::size_t i = 0; i < n; ++i) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", bytes[at + i]);
                out += escaped;
            }
        } else {
            out.append(text + at, n);
        }
        at += n;
    }
    return out;
}
