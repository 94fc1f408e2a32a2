// Named texts and special values shared by the whole library.
#ifndef PELK_INCLUDE_PELK_CONSTANTS_H
#define PELK_INCLUDE_PELK_CONSTANTS_H

#include <cstdint>

#include "pelk/pelk_result.h"

// Name of the world group; a null group name stands for it everywhere.
inline constexpr char PELK_WORLD_GROUP[] = "pelk_world_group";

inline constexpr char GET_SOCKET_TIMEOUT_REASON[] =
    "1. The remote does not initiate a connect request. some NPUs in the cluster are abnormal.    "
    "2. The remote does not initiate a connect request because the collective communication "
    "operator is started too late or is not started by some NPU in the cluster.    "
    "3. The communication link is disconnected. (For example, the IP addresses are not on the "
    "same network segment or the TLS configurations are inconsistent.)";
inline constexpr char BLOCK_RECV_TIMEOUT_REASON[] =
    "Remote Rank did not send the data in time. Please check the reason for the rank being stuck";

// Chip name searched for (anywhere in the chip name) by the shared receive queue set-up.
inline constexpr char SOC_NAME_VexaB[] = "VexaB";

// Op types of the embedding-service kernels.
inline constexpr char PELK_KERNEL_OP_TYPE_REMOTE_LOOKUP[] = "RimoRemoteLookup";
inline constexpr char PELK_KERNEL_OP_TYPE_COLL_REMOTE_UPDATE[] = "RimoCollRemoteUpdate";
inline constexpr char PELK_KERNEL_OP_TYPE_COLL_REMOTE_LOOKUP[] = "RimoCollRemoteLookup";
inline constexpr char PELK_KERNEL_OP_TYPE_GATHER[] = "RimoGather";
inline constexpr char PELK_KERNEL_OP_TYPE_COLL_REMOTE_LOOKUP_PAIRED[] =
    "RimoCollRemoteLookupPaired";
inline constexpr char PELK_KERNEL_OP_TYPE_COLL_REMOTE_LOOKUP_UNIQUED_PAIRED[] =
    "RimoCollRemoteLookupUniquedAndPaired";
inline constexpr char PELK_KERNEL_OP_TYPE_COLL_REMOTE_UPDATE_PAIRED[] =
    "RimoCollRemoteUpdatePaired";

// Op types of the collective operations.
inline constexpr char PELK_KERNEL_OP_TYPE_BROADCAST[] = "RimoBroadcast";
inline constexpr char PELK_KERNEL_OP_TYPE_SCATTER[] = "RimoScatter";
inline constexpr char PELK_KERNEL_OP_TYPE_ALLREDUCE[] = "RimoAllReduce";
inline constexpr char PELK_KERNEL_OP_TYPE_ALLGATHER[] = "RimoAllGather";
inline constexpr char PELK_KERNEL_OP_TYPE_ALLGATHERV[] = "RimoAllGatherV";
inline constexpr char PELK_KERNEL_OP_TYPE_REDUCESCATTER[] = "RimoReduceScatter";
inline constexpr char PELK_KERNEL_OP_TYPE_SEND[] = "RimoSend";
inline constexpr char PELK_KERNEL_OP_TYPE_RECEIVE[] = "RimoReceive";
inline constexpr char PELK_KERNEL_OP_TYPE_REDUCE[] = "RimoReduce";
inline constexpr char PELK_KERNEL_OP_TYPE_REMOTE_READ[] = "RimoRemoteRead";
inline constexpr char PELK_KERNEL_OP_TYPE_REMOTE_WRITE[] = "RimoRemoteWrite";
inline constexpr char PELK_KERNEL_OP_TYPE_REMOTE_REF_READ[] = "RimoRemoteRefRead";
inline constexpr char PELK_KERNEL_OP_TYPE_REMOTE_SCATTER_WRITE[] = "RimoRemoteScatterWrite";
inline constexpr char PELK_KERNEL_OP_TYPE_ALLTOALLV[] = "RimoAllToAllV";
inline constexpr char PELK_KERNEL_OP_TYPE_ALLTOALLVC[] = "RimoAllToAllVC";
inline constexpr char PELK_KERNEL_OP_TYPE_GATHER_ALLTOALLV[] = "RimoGatherAllToAllV";
inline constexpr char PELK_KERNEL_OP_TYPE_ALLTOALL[] = "RimoAllToAll";
inline constexpr char PELK_KERNEL_OP_TYPE_REDUCESCATTERV[] = "RimoReduceScatterV";

// Unset marker of 32-bit table entries (-1 read as signed).
constexpr uint32_t INVALID_UINT = 0xFFFFFFFFU;

// Exported; read by nothing in the library.
PELK_API extern const int32_t TIME_THREE_TIMEGAP;

namespace pelk {

inline constexpr char LOOPBACK_IP[] = "127.0.0.1";
inline constexpr char COMM_LOOPBACK_IP[] = "127.0.0.1";
// Second profiler tag of the all-to-all-v operations.
inline constexpr char PELK_ALLTOALL_PARA_ALLGATHER[] = "AllgatherForCollectA2APara";
inline constexpr char TOPO_DETECT_TAG[] = "topo_detect_default_tag";
// Marks a rank that is not a parameter server: one more than the largest 16-bit value.
constexpr uint32_t PS_INVALID_VALUE = 65536U;

}  // namespace pelk

namespace Lume {
// Smallest bucket count of a hash table.
constexpr uint64_t DEFAULT_BUCKETS_NUM = 8;
}  // namespace Lume

#endif
