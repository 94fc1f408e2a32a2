// The transport registration kernel "KytoRegTransport" and the tables it keeps: for each
// tag, the links of this process to the tag's parameter servers as the embedding service
// registered them (entry i at the server's dense index), which the lookup and update
// kernels read to reach the servers.
#ifndef PELK_PLATFORM_KERNELS_REG_TRANSPORT_H
#define PELK_PLATFORM_KERNELS_REG_TRANSPORT_H

#include <cstdint>

#include "pelk/pelk_es_records.h"
#include "pelk/pelk_result.h"

namespace pelk_kernels {

// Checks the 16520-byte table and keeps a copy under the tag its entries name, replacing
// the tag's earlier table.  1 for a block of another size, no server or more than 256, more
// shared-memory entries than servers, an entry of an unknown kind, a shared-memory entry
// with a sized buffer at address 0, or entries naming different tags (nothing is kept then).
PelkResult KytoRegTransportKernel(void *args, uint32_t argsSize);

// The table registered for the tag; false when none was.
bool FindRegTransportTable(int32_t tag, pelk::EsTransportRegTable &table);
// The entry of the tag's table at a server's dense index; false when the tag has no table
// or the index lies past its servers.
bool FindRegTransportEntry(int32_t tag, uint32_t psIndex, pelk::EsTransportRegEntry &entry);

}  // namespace pelk_kernels

#endif
