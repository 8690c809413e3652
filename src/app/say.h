// The applier's messages: one line on standard error naming it, with what
// came from outside (file names, manifest fields) made printable.
#pragma once

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* format, ...);

// Called (when set) before a message is printed: a progress line left open
// on the terminal is ended first, so that the message stands on its own.
extern void (*before_message)();
