/*
 * Drops later copies of equal sockets in place: sorting indices brings equals together, repeats
 * are marked, and the rest move down in their original order.
 */
#include "repeated_sockets.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

void drop_repeated_sockets(std::vector<SocketRecord>& sockets) {
  std::vector<size_t> order(sockets.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so the earliest of equal sockets leads its run and stays unmarked.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sockets[a] < sockets[b]; });
  std::vector<bool> repeated(sockets.size(), false);
  for (size_t i = 1; i < order.size(); ++i) {
    if (sockets[order[i]] == sockets[order[i - 1]]) repeated[order[i]] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (!repeated[i]) sockets[kept++] = sockets[i];
  }
  sockets.resize(kept);
}
