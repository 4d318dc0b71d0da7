#pragma once

#include <cstdio>

// Reads one signed decimal integer the way scanf("%d") does: leading white
// space (line breaks included) is skipped, then an optional sign and digits.
// The character that ends the number is pushed back, so whatever follows is
// left unread. Returns `fallback` when no digit can be read. A value beyond
// the signed 32-bit range saturates to the nearest bound instead of being
// undefined as it is for scanf. A non-blocking input with nothing in it yet
// is waited for, not taken for the end.
int read_decimal_int(std::FILE* in, int fallback);
