// The programs' exit statuses: one set, named for what they tell a script.
#pragma once

inline constexpr int EXIT_OK = 0;  // done as asked (help and version included)
// The applier: an invalid patch, a refused original, or a failed check.
inline constexpr int EXIT_REFUSED = 1;
// The applier: usage, files, reads and writes.
inline constexpr int EXIT_TROUBLE = 2;
// The maker: any failure; no new patch stands under the name.
inline constexpr int EXIT_NOT_MADE = 1;
