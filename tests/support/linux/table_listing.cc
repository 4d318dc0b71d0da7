/*
 * Hands a fresh reader a span of one listing, then moves out its failure, empty unless set.
 */
#include "table_listing.h"

#include <utility>

std::optional<TableFailure> list_table(const SocketTable& table, const SocketVisitor& visit,
                                       std::span<const unsigned char> filter) {
  TableListing listing{&table, visit, filter, std::nullopt};
  TableReader().list_together({&listing, 1});
  return std::move(listing.failure);
}
