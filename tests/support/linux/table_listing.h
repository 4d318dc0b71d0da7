#pragma once

#include <optional>
#include <span>

#include "linux/socket_table.h"

// One table listed on a reader of its own, as the program lists each: why
// it could not be, if so. `filter` as in TableListing.
std::optional<TableFailure> list_table(const SocketTable& table, const SocketVisitor& visit,
                                       std::span<const unsigned char> filter = {});
