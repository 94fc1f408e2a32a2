// Exported collective operations on the device communicator: by group name (a null
// group is the world group "pelk_world_group") and, in graph mode, on a communicator
// handle (the address of a live device communicator, as the graph-mode queries take it;
// 0 or a handle that is not a live communicator answers 2 before anything is recorded).
//
// Each call checks its arguments, registers the operation with the profiler, runs one
// call of the device communicator (which moves the data between the ranks' processes:
// see the layouts of platform/coll/include/coll/dev_coll.h; counts, displacements and
// the all-to-all-vc matrix are arrays of unsigned 64-bit elements, one per rank of the
// communicator), removes the records and reports the host call.  0 on success (also for
// a zero count where the operation has that shortcut); otherwise the code of the first
// failure: 2 for a null argument, the checks' codes, 4 when a profiler record is
// refused, the device communicator's code (1 on every rank when the ranks disagree).
#ifndef PELK_INCLUDE_RIMO_COLL_API_H
#define PELK_INCLUDE_RIMO_COLL_API_H

#include <cstdint>

#include "pelk/pelk_result.h"
#include "pelk/pelk_types.h"

extern "C" {

PELK_API PelkResult RimoAllReduce(const char *tag, void *inputPtr, void *outputPtr, uint64_t count,
                                  PelkDataType dataType, PelkReduceOp op, const char *group,
                                  void *stream);
PELK_API PelkResult RimoReduce(const char *tag, void *inputPtr, void *outputPtr, uint64_t count,
                               PelkDataType dataType, PelkReduceOp op, uint32_t root,
                               const char *group, void *stream);
PELK_API PelkResult RimoReduceScatter(const char *tag, void *inputPtr, void *outputPtr,
                                      uint64_t count, PelkDataType dataType, PelkReduceOp op,
                                      const char *group, void *stream);
PELK_API PelkResult RimoReduceScatterV(const char *tag, void *sendBuf, const void *sendCounts,
                                       const void *sdispls, void *recvBuf, uint64_t recvCount,
                                       PelkDataType dataType, PelkReduceOp op, const char *group,
                                       void *stream);
PELK_API PelkResult RimoBroadcast(const char *tag, void *ptr, uint64_t count, PelkDataType dataType,
                                  uint32_t root, const char *group, void *stream);
PELK_API PelkResult RimoGather(const char *tag, void *inputPtr, void *outputPtr, uint32_t rootRank,
                               uint64_t inputCount, PelkDataType dataType, const char *group,
                               void *stream);
PELK_API PelkResult RimoAllGather(const char *tag, void *inputPtr, void *outputPtr,
                                  uint64_t inputCount, PelkDataType dataType, const char *group,
                                  void *stream);
PELK_API PelkResult RimoAllGatherV(const char *tag, const void *sendBuf, uint64_t sendCount,
                                   const void *recvBuf, const void *recvCounts, const void *rdispls,
                                   PelkDataType dataType, const char *group, void *stream);
PELK_API PelkResult RimoSend(const char *tag, void *inputPtr, uint64_t count, PelkDataType dataType,
                             uint32_t destRank, uint32_t srTag, const char *group, void *stream);
PELK_API PelkResult RimoReceive(const char *tag, void *outputPtr, uint64_t count,
                                PelkDataType dataType, uint32_t srcRank, uint32_t srTag,
                                const char *group, void *stream);
PELK_API PelkResult PelkCommGraphSend(const char *tag, void *inputPtr, uint64_t count,
                                      PelkDataType dataType, uint32_t destRank, uint32_t srTag,
                                      int64_t opBaseRimo, void *stream);
PELK_API PelkResult PelkCommGraphReceive(const char *tag, void *outputPtr, uint64_t count,
                                         PelkDataType dataType, uint32_t srcRank, uint32_t srTag,
                                         int64_t opBaseRimo, void *stream);
PELK_API PelkResult RimoAlltoAllV(const void *sendBuf, const void *sendCounts, const void *sdispls,
                                  PelkDataType sendType, const void *recvBuf,
                                  const void *recvCounts, const void *rdispls,
                                  PelkDataType recvType, const char *group, void *stream,
                                  const char *tag);
PELK_API PelkResult RimoAlltoAllVC(const void *sendBuf, const void *sendCountMatrix,
                                   PelkDataType sendType, const void *recvBuf,
                                   PelkDataType recvType, const char *group, void *stream,
                                   const char *tag);
PELK_API PelkResult RimoAlltoAll(const void *sendBuf, uint64_t sendCount, PelkDataType sendType,
                                 const void *recvBuf, uint64_t recvCount, PelkDataType recvType,
                                 const char *group, void *stream, const char *tag);
PELK_API PelkResult PelkCommGraphAlltoAllV(const void *sendBuf, const void *sendCounts,
                                           const void *sdispls, PelkDataType sendType,
                                           const void *recvBuf, const void *recvCounts,
                                           const void *rdispls, PelkDataType recvType,
                                           int64_t opBaseRimo, void *stream, const char *tag);
PELK_API PelkResult PelkCommGraphAlltoAllVC(const void *sendBuf, const void *sendCountMatrix,
                                            PelkDataType sendType, const void *recvBuf,
                                            PelkDataType recvType, int64_t opBaseRimo, void *stream,
                                            const char *tag);
PELK_API PelkResult PelkCommGraphAllGather(const char *tag, void *inputPtr, void *outputPtr,
                                           uint64_t inputCount, PelkDataType dataType,
                                           int64_t opBaseRimo, void *stream);
PELK_API PelkResult PelkCommGraphAllReduce(const char *tag, void *inputPtr, void *outputPtr,
                                           uint64_t count, PelkDataType dataType, PelkReduceOp op,
                                           int64_t opBaseRimo, void *stream);
PELK_API PelkResult PelkCommGraphReduceScatter(const char *tag, void *inputPtr, void *outputPtr,
                                               uint64_t count, PelkDataType dataType,
                                               PelkReduceOp op, int64_t opBaseRimo, void *stream);
PELK_API PelkResult PelkCommGraphReduce(const char *tag, void *inputPtr, void *outputPtr,
                                        uint64_t count, PelkDataType dataType, PelkReduceOp op,
                                        uint32_t root, int64_t opBaseRimo, void *stream);
PELK_API PelkResult PelkCommGraphBroadcast(const char *tag, void *ptr, uint64_t count,
                                           PelkDataType dataType, uint32_t root, int64_t opBaseRimo,
                                           void *stream);

}  // extern "C"

#endif
