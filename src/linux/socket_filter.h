#pragma once

#include <string_view>
#include <vector>

// A sock_diag filter program (INET_DIAG_REQ_BYTECODE) for one table of
// `family` (AF_INET or AF_INET6): it passes every socket whose line could
// contain `search_text`, so that the kernel copies out only those; which
// lines match is still decided on each line. Empty where no program can
// leave anything out: the table is then dumped whole.
//
// In an IPv4 line a colon is followed only by a port, so for a colon and
// digits the program passes exactly the sockets with a port that starts
// with them. In an IPv6 line a colon may also start a group of an address
// or the first part of an IPv4 address inside it; such a socket is passed
// unless its addresses provably cannot hold the digits. The IPv6 program
// passes an IPv4 socket as the IPv4 one does, so it serves a dump of both.
std::vector<unsigned char> search_text_filter(std::string_view search_text, int family);
