/*
 * Asks for a port, searches the connection table and, only on a positive result, probes a UDP
 * bind.
 */
#include <cstdio>

#include "bind_probe.h"
#include "connection_search.h"
#include "console.h"
#include "number_reader.h"

int main() {
  prepare_console();
  int port = 0;
  std::fputs("input port: ", stdout);
  std::fflush(stdout);
  port = read_decimal_int(stdin, port);
  if (search_connection_table(port) > 0) probe_udp_bind(port);
  wait_for_key_press();
  return 0;
}
