/*
 * Turns each dw_error value into a fixed message for reports. The messages cover patch header and
 * record checks, offset and capacity limits, flash layout and verification, and digest and undo
 * checks.
 */
#include "format/patch_layout.h"

// C linkage lets C callers use it. Each result points to a string literal, so it stays valid for
// the whole run and is never freed by the caller.
extern "C" const char* dw_error_text(dw_error error) {
    switch (error) {
        case DW_OK:
            return "no error";
        case DW_ERROR_HEADER:
            return "not the 60-byte DLT40 header";
        case DW_ERROR_TRUNCATED:
            return "record cut short by the end of the patch";
        case DW_ERROR_UNKNOWN_COMMAND:
            return "unknown command (neither replace 0 nor add 1)";
        case DW_ERROR_ZERO_LENGTH:
            return "record of length 0";
        case DW_ERROR_ADD_OFFSET:
            return "add record with an offset other than 0";
        case DW_ERROR_REPLACE_AFTER_ADD:
            return "replace record after an add record";
        case DW_ERROR_REPLACE_ORDER:
            return "replace record below the end of the previous one (out of order or overlapping)";
        case DW_ERROR_PAST_ORIGINAL:
            return "replace record reaches past the end of the original";
        case DW_ERROR_OFFSET_LIMIT:
            return "files differ beyond 4 GiB";
        case DW_ERROR_FLASH_LAYOUT:
            return "flash layout the in-place applier cannot use";
        case DW_ERROR_CAPACITY:
            return "the result is larger than the image's capacity";
        case DW_ERROR_NOT_ORIGINAL:
            return "the image is neither the original, nor the updated image, nor an update cut "
                   "short";
        case DW_ERROR_DIGEST:
            return "the result's digest is not the expected one";
        case DW_ERROR_FLASH_VERIFY:
            return "flash does not hold what was programmed";
        case DW_ERROR_UNDO_CAPACITY:
            return "the undo is larger than its area";
        case DW_ERROR_NO_UNDO:
            return "the update has begun and the undo area holds no undo of it";
    }
    // Reached by values outside the listed cases, such as an error field cast to dw_error. With no
    // default label, a compiler can warn when an enumerator is missing from the switch.
    return "unknown error";
}
