/*
 * Formats a port as the text searched for: 555 gives ":555".
 */
#include <cstdio>

#include "connection_search.h"

std::string connection_search_text(int port) {
  char text[16];  // ":-2147483648" at the longest
  std::snprintf(text, sizeof text, ":%d", port);
  return text;
}
