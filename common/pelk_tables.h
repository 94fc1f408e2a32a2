// Name tables of the library's vocabulary.  One shared, read-only copy of each, fixed
// when the library is built.
#ifndef PELK_COMMON_PELK_TABLES_H
#define PELK_COMMON_PELK_TABLES_H

#include "common/pelk_const_map.h"
#include "pelk/pelk_types.h"
#include "pelk/pelk_vocab.h"

// Read through GetDataTypeEnumStr.
inline constexpr pelk::PelkConstMap<PelkDataType, const char *, 14> RIMO_DATA_TYPE_STR_MAP{{
    {PELK_DATA_TYPE_INT8, "int8"},
    {PELK_DATA_TYPE_INT16, "int16"},
    {PELK_DATA_TYPE_INT32, "int32"},
    {PELK_DATA_TYPE_FLOAT16, "float16"},
    {PELK_DATA_TYPE_FLOAT32, "float32"},
    {PELK_DATA_TYPE_INT64, "int64"},
    {PELK_DATA_TYPE_UINT64, "uint64"},
    {PELK_DATA_TYPE_UINT8, "uint8"},
    {PELK_DATA_TYPE_UINT16, "uint16"},
    {PELK_DATA_TYPE_UINT32, "uint32"},
    {PELK_DATA_TYPE_FLOAT64, "float64"},
    {PELK_DATA_TYPE_BFLOAT16, "bfloat16"},
    {PELK_DATA_TYPE_INT128, "int128"},
    {PELK_DATA_TYPE_RESERVED, "reserved"},
}};
// Checked while compiling: the build stops with this message unless IsStrictlySorted holds. A new
// row therefore goes at its key's place, not at the end, and the 14 in the type must grow with it.
static_assert(RIMO_DATA_TYPE_STR_MAP.IsStrictlySorted(), "rows out of order");

// Read through GetReduceOpEnumStr.
inline constexpr pelk::PelkConstMap<PelkReduceOp, const char *, 5> RIMO_REDUCE_OP_STR_MAP{{
    {PELK_REDUCE_OP_SUM, "sum"},
    {PELK_REDUCE_OP_PROD, "prod"},
    {PELK_REDUCE_OP_MAX, "max"},
    {PELK_REDUCE_OP_MIN, "min"},
    {PELK_REDUCE_OP_RESERVED, "reserved"},
}};
// Keys without a row are not an error: GetReduceOpEnumStr prints such an op as PelkReduceOp(n)
// instead of a name.
static_assert(RIMO_REDUCE_OP_STR_MAP.IsStrictlySorted(), "rows out of order");

// Command names; 14 and 15 have none.
inline constexpr pelk::PelkConstMap<PelkCMDType, const char *, 18> RIMO_CMD_TYPE_STR_MAP{{
    {PELK_CMD_INVALID, "invalid"},
    {PELK_CMD_BROADCAST, "broadcast"},
    {PELK_CMD_ALLREDUCE, "allreduce"},
    {PELK_CMD_REDUCE, "reduce"},
    {PELK_CMD_SEND, "send"},
    {PELK_CMD_RECEIVE, "receive"},
    {PELK_CMD_ALLGATHER, "allgather"},
    {PELK_CMD_REDUCE_SCATTER, "reduce_scatter"},
    {PELK_CMD_ALLTOALLV, "alltoallv"},
    {PELK_CMD_ALLTOALLVC, "alltoallvc"},
    {PELK_CMD_ALLTOALL, "alltoall"},
    {PELK_CMD_GATHER, "gather"},
    {PELK_CMD_SCATTER, "scatter"},
    {PELK_CMD_BATCH_SEND_RECV, "batch_send_recv"},
    {PELK_CMD_ALLGATHER_V, "allgather_v"},
    {PELK_CMD_REDUCE_SCATTER_V, "reduce_scatter_v"},
    {PELK_CMD_ALL, "all"},
    {PELK_CMD_MAX, "max"},
}};
// The two command tables differ. This one has rows for PELK_CMD_GATHER, ALLGATHER_V,
// REDUCE_SCATTER_V, ALL and MAX but none for BATCH_PUT or BATCH_GET, which PROF_OP_NAME does have.
static_assert(RIMO_CMD_TYPE_STR_MAP.IsStrictlySorted(), "rows out of order");

// Upper-case algorithm texts, per level.
inline constexpr pelk::PelkConstMap<AlgTypeLevel0, const char *, 13> PELK_ALGO_LEVEL0_MAP{{
    {ALG_LEVEL0_RING_0, "RING"},
    {ALG_LEVEL0_RING_1, "RING"},
    {ALG_LEVEL0_MESH_2, "MESH"},
    {ALG_LEVEL0_MESH_3, "MESH"},
    {ALG_LEVEL0_MESH_4, "MESH"},
    {ALG_LEVEL0_RING_5, "RING"},
    {ALG_LEVEL0_RING_6, "RING"},
    {ALG_LEVEL0_RING_7, "RING"},
    {ALG_LEVEL0_MESH_8, "MESH"},
    {ALG_LEVEL0_HD, "HD"},
    {ALG_LEVEL0_STAR, "STAR"},
    {ALG_LEVEL0_PAIRWISE, "PAIRWISE"},
    {ALG_LEVEL0_NA, "NA"},
}};
// Only keys must be unique, not values. ALG_LEVEL0_RING_0, RING_1 and RING_5 to RING_7 all map to
// RING, and the four MESH keys all map to MESH.
static_assert(PELK_ALGO_LEVEL0_MAP.IsStrictlySorted(), "rows out of order");

// Level-1 texts. ALG_LEVEL1_STAR has a row here but none in PELK_ALGO_LEVEL1_NAME_MAP, so a lookup
// of STAR in the name table finds nothing.
inline constexpr pelk::PelkConstMap<AlgTypeLevel1, const char *, 11> PELK_ALGO_LEVEL1_MAP{{
    {ALG_LEVEL1_RING_0, "RING"},
    {ALG_LEVEL1_HD, "HD"},
    {ALG_LEVEL1_RING_2, "RING"},
    {ALG_LEVEL1_PIPELINE, "PIPELINE"},
    {ALG_LEVEL1_STAR, "STAR"},
    {ALG_LEVEL1_NHR, "NHR"},
    {ALG_LEVEL1_NHR_V1, "NHR_V1"},
    {ALG_LEVEL1_NB, "NB"},
    {ALG_LEVEL1_AHC, "AHC"},
    {ALG_LEVEL1_AHC_BROKE, "AHC_BROKE"},
    {ALG_LEVEL1_NA, "NA"},
}};
// Same compile-time order check, over the eleven level-1 keys.
static_assert(PELK_ALGO_LEVEL1_MAP.IsStrictlySorted(), "rows out of order");

// Level-2 texts: six rows, with no PIPELINE, STAR, NHR_V1 or AHC entries of the kind level 1 has.
inline constexpr pelk::PelkConstMap<AlgTypeLevel2, const char *, 6> PELK_ALGO_LEVEL2_MAP{{
    {ALG_LEVEL2_RING_0, "RING"},
    {ALG_LEVEL2_HD, "HD"},
    {ALG_LEVEL2_RING_2, "RING"},
    {ALG_LEVEL2_NHR, "NHR"},
    {ALG_LEVEL2_NB, "NB"},
    {ALG_LEVEL2_NA, "NA"},
}};
// The order check for the level-2 texts; the size 6 must match the row count.
static_assert(PELK_ALGO_LEVEL2_MAP.IsStrictlySorted(), "rows out of order");

// Algorithm names, per level.  Level-0 11 and level-1 4 have none: the workspace sizing
// rejects a level-0 type without a name.
inline constexpr pelk::PelkConstMap<AlgTypeLevel0, const char *, 12> PELK_ALGO_LEVEL0_NAME_MAP{{
    {ALG_LEVEL0_RING_0, "ring"},
    {ALG_LEVEL0_RING_1, "ring"},
    {ALG_LEVEL0_MESH_2, "fullmesh"},
    {ALG_LEVEL0_MESH_3, "fullmesh"},
    {ALG_LEVEL0_MESH_4, "fullmesh"},
    {ALG_LEVEL0_RING_5, "ring"},
    {ALG_LEVEL0_RING_6, "ring"},
    {ALG_LEVEL0_RING_7, "ring"},
    {ALG_LEVEL0_MESH_8, "fullmesh"},
    {ALG_LEVEL0_HD, "HD"},
    {ALG_LEVEL0_STAR, "star"},
    {ALG_LEVEL0_NA, "null"},
}};
// This table differs from PELK_ALGO_LEVEL0_MAP in text as well as in rows. ALG_LEVEL0_MESH_3 gives
// MESH there and fullmesh here, NA gives NA there and null here, and PAIRWISE has a row only
// there.
static_assert(PELK_ALGO_LEVEL0_NAME_MAP.IsStrictlySorted(), "rows out of order");

// Level-1 names spell HD as H-D, while the level-0 names keep HD. Any comparison of names across
// levels sees both spellings.
inline constexpr pelk::PelkConstMap<AlgTypeLevel1, const char *, 10> PELK_ALGO_LEVEL1_NAME_MAP{{
    {ALG_LEVEL1_RING_0, "ring"},
    {ALG_LEVEL1_HD, "H-D"},
    {ALG_LEVEL1_RING_2, "ring"},
    {ALG_LEVEL1_PIPELINE, "pipeline"},
    {ALG_LEVEL1_NHR, "NHR"},
    {ALG_LEVEL1_NHR_V1, "NHR_V1"},
    {ALG_LEVEL1_NB, "NB"},
    {ALG_LEVEL1_AHC, "AHC"},
    {ALG_LEVEL1_AHC_BROKE, "AHC_BROKE"},
    {ALG_LEVEL1_NA, "null"},
}};
// The order check for the ten level-1 names; the size 10 counts these rows, one fewer than the
// level-1 texts.
static_assert(PELK_ALGO_LEVEL1_NAME_MAP.IsStrictlySorted(), "rows out of order");

// This table has the same six keys as PELK_ALGO_LEVEL2_MAP, so every level-2 type with a text also
// has a name. Only the RING/ring, HD/H-D and NA/null spellings differ between the two.
inline constexpr pelk::PelkConstMap<AlgTypeLevel2, const char *, 6> PELK_ALGO_LEVEL2_NAME_MAP{{
    {ALG_LEVEL2_RING_0, "ring"},
    {ALG_LEVEL2_HD, "H-D"},
    {ALG_LEVEL2_RING_2, "ring"},
    {ALG_LEVEL2_NHR, "NHR"},
    {ALG_LEVEL2_NB, "NB"},
    {ALG_LEVEL2_NA, "null"},
}};
// Compile-time order check over the level-2 names.
static_assert(PELK_ALGO_LEVEL2_NAME_MAP.IsStrictlySorted(), "rows out of order");

namespace pelk {

// Declared inside namespace pelk, unlike the tables above it, so code outside the namespace must
// name it pelk::LINK_TYPE_STR_MAP.
inline constexpr PelkConstMap<LinkType, const char *, 8> LINK_TYPE_STR_MAP{{
    {LINK_ONCHIP, "ONCHIP"},
    {LINK_MIRZ, "MIRZ"},
    {LINK_PCIE, "PCIE"},
    {LINK_ROCE, "ROCE"},
    {LINK_ZEV, "ZEV"},
    {LINK_MIRZ_SW, "MIRZ_SW"},
    {LINK_STANDARD_ROCE, "STANDARD_ROCE"},
    {LINK_RESERVED, "RESERVED"},
}};
// Because the check passes, the source order is the key order: LINK_ONCHIP has the smallest key
// and LINK_RESERVED the largest.
static_assert(LINK_TYPE_STR_MAP.IsStrictlySorted(), "rows out of order");

// Profiling task names; 13 and 15 have none.
inline constexpr PelkConstMap<ProfTaskType, const char *, 49> PROF_TASK_OP_NAME{{
    {TASK_PELK_INFO, "pelk_info"},
    {TASK_MEMCPY, "Memcpy"},
    {TASK_RDMA_SEND, "RDMASend"},
    {TASK_REDUCE_INLINE, "Reduce_Inline"},
    {TASK_REDUCE_SARN, "Reduce_SARN"},
    {TASK_NOTIFY_RECORD, "Notify_Record"},
    {TASK_NOTIFY_WAIT, "Notify_Wait"},
    {TASK_STAGEX_STEPX, "StageX_StepX"},
    {TASK_FLAG, "Flag"},
    {TASK_END, "End"},
    {TASK_MULTI_THREAD, "Multi_Thread"},
    {TASK_LAUNCH_WTSK, "Launch_Wtsk"},
    {TASK_QVEC_KERNEL, "QvecKernel"},
    {TASK_WAIT_SOME, "Wait_Some"},
    {TASK_COLL_RECV_LOOKUP_REQUEST, "Coll_Recv_Lookup_Request"},
    {TASK_COLL_RECV_UPDATE_REQUEST, "Coll_Recv_Update_Request"},
    {TASK_ISEND_UPDATE_RESPONSE, "Isend_Update_Response"},
    {TASK_ISEND_LOOKUP_RESPONSE, "Isend_Lookup_Response"},
    {TASK_UPDATE_IMRECV, "Update_Imrecv"},
    {TASK_UPDATE_GLOBAL_REDUCE, "Update_Global_Reduce"},
    {TASK_LOOKUP_RESPONSE_MEMCPY, "Lookup_Response_Memcpy"},
    {TASK_LOOKUP_RESPONSE_ISEND, "Lookup_Response_Isend"},
    {TASK_SHARE_MEMORY_ISEND_RECORD, "Share_Memory_Isend_Record"},
    {TASK_ABORT_SELF, "Abort_Self"},
    {TASK_SERVICE_CANCEL, "Service_Cancel"},
    {TASK_DESTROY_RESOURCE, "Destroy_Resource"},
    {TASK_EVENT_WAIT, "Event_Wait"},
    {TASK_KEY_DROP_DUPLICATES, "Key_Drop_Duplicates"},
    {TASK_SEND_KEYS, "Send_Keys"},
    {TASK_SEND_KEYS_RECORD, "Send_Keys_Record"},
    {TASK_EVENT_WAIT_RECV_DONE, "Event_Wait_Recv_Done"},
    {TASK_RESET_UNIQUE_HANDLE, "Reset_Unique_Handle"},
    {TASK_EVENT_WAIT_SEND_DONE, "Event_Wait_Send_Done"},
    {TASK_RECV_VALUES, "Recv_Values"},
    {TASK_RECOVER_VALUE_QCORE, "Recover_value_Qcore"},
    {TASK_GATHER_FINISH, "Gather_Finish"},
    {TASK_REMOTE_UPDATE_KEY_REDUCE, "Remote_Update_Key_Reduce"},
    {TASK_VALUE_CLEAR_QCORE, "Value_Clear_Qcore"},
    {TASK_VALUE_REDUCE_SUM_QCORE, "Value_Reduce_Sum_Qcore"},
    {TASK_REMOTE_UPDATE_SEND_REQUEST, "Remote_Update_Send_Request"},
    {TASK_UPDATE_RESET_UNIQUE_HANDLE, "Update_Reset_Unique_Handle"},
    {TASK_NOTIFY_REMOTE_IMRECV_DONE_SIGNAL_KEY, "Notify_Remote_Imrecv_Done_Signal_Key"},
    {TASK_NOTIFY_REMOTE_IMRECV_DONE_SIGNAL_VALUE, "Notify_Remote_Imrecv_Done_Signal_Value"},
    {TASK_REMOTE_UPDATE_RECV_RESPONSE, "Remote_Update_Recv_Response"},
    {TASK_BUILD_CS_TRANSPORT, "Build_Cs_Transport"},
    {TASK_UPDATE_GLG_GLOBAL_REDUCE, "Update_Glg_Global_Reduce"},
    {TASK_INTER_PROCESSOR_SYNC, "Inter_Processor_Sync"},
    {TASK_INTER_RANK_RECORD, "Inter_Rank_Record"},
    {TASK_UNKNOWN, "unknown"},
}};
// With 49 rows, an out-of-order insertion is the likeliest mistake, and it stops the build here.
// TASK_UNKNOWN closes the table, so its key is the largest.
static_assert(PROF_TASK_OP_NAME.IsStrictlySorted(), "rows out of order");

// Profiling op names by command type; 11 and 16 to 19 have none.
inline constexpr PelkConstMap<PelkCMDType, const char *, 15> PROF_OP_NAME{{
    {PELK_CMD_INVALID, "rimo_invalid_"},
    {PELK_CMD_BROADCAST, "rimo_broadcast_"},
    {PELK_CMD_ALLREDUCE, "rimo_allReduce_"},
    {PELK_CMD_REDUCE, "rimo_reduce_"},
    {PELK_CMD_SEND, "rimo_send_"},
    {PELK_CMD_RECEIVE, "rimo_receive_"},
    {PELK_CMD_ALLGATHER, "rimo_allGather_"},
    {PELK_CMD_REDUCE_SCATTER, "rimo_reduceScatter_"},
    {PELK_CMD_ALLTOALLV, "rimo_alltoallv_"},
    {PELK_CMD_ALLTOALLVC, "rimo_alltoallvc_"},
    {PELK_CMD_ALLTOALL, "rimo_alltoall_"},
    {PELK_CMD_SCATTER, "rimo_scatter_"},
    {PELK_CMD_BATCH_SEND_RECV, "rimo_batchSendRecv_"},
    {PELK_CMD_BATCH_PUT, "pelk_batchPut_"},
    {PELK_CMD_BATCH_GET, "pelk_batchGet_"},
}};
// PELK_CMD_BATCH_PUT and BATCH_GET carry the pelk_ prefix while the other rows use rimo_. Every
// text ends in an underscore.
static_assert(PROF_OP_NAME.IsStrictlySorted(), "rows out of order");

// Names the three kinds of consistency record. A kind without a row here has no name.
inline constexpr PelkConstMap<PelkCrcRecordType, const char *, 3> PELK_CRC_RECORD_TYPE_STR_MAP{{
    {PELK_CRC_RECORD_RANKTABLE, "ranktable"},
    {PELK_CRC_RECORD_VARING_COUNTS, "varing_counts"},
    {PELK_CRC_RECORD_VARING_DISPLACEMENTS, "varing_displacements"},
}};
// Compile-time order check over the three record kinds; the size 3 must match the row count.
static_assert(PELK_CRC_RECORD_TYPE_STR_MAP.IsStrictlySorted(), "rows out of order");

}  // namespace pelk

#endif
