// The entry and success lines of the 22 exported collectives, between two processes: one
// table gives each member's call and the two texts it must write on the run channel,
// filled with the call's own arguments, so a text, an argument, its order or its form
// that differs shows.  Send and receive run as pairs, each rank on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "core/pelk_comm.h"
#include "core/rimo_check_alltoall.h"
#include "core/rimo_group.h"
#include "harness/multi_rank.h"
#include "pelk/rimo_api.h"
#include "pelk/rimo_coll_api.h"
#include "pelk/rimo_mgmt_api.h"
#include "runtime/orla_runtime.h"

namespace dev_coll_lines_multiproc_test {
namespace {

using namespace pelk;

// Short names for the two data types the rows use, and the group name that lines print when no
// group is given.
const auto I32 = PELK_DATA_TYPE_INT32;
const auto F32 = PELK_DATA_TYPE_FLOAT32;
const char *const WORLD = "pelk_world_group";

// Stands for the elapsed time in an expected success line: the line must carry a
// non-negative decimal there.
constexpr long long ANY_TIME = -424242;

// The printf format attribute lets the compiler check each Fmt call's arguments against its
// format.
std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 1024-byte buffer. vsnprintf returns the full length it wanted, so the copy
// is capped at 1023 characters, and a 1500-character result keeps only its first 1023. A
// formatting error gives an empty string.
std::string Fmt(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char buf[1024];
    const int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf, std::min<size_t>(n, sizeof(buf) - 1));
}

// Widens a uint64_t to the type that %llu expects.
unsigned long long Ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The text of a captured line after its "[file:line] [tid]" prefix; empty when the line
// has no such prefix.
std::string Body(const std::string &line) {
    // Matches a leading "[file:line] [digits]" prefix, where the file part has no brackets. For
    // "[a.cc:12] [345]Entry-X", the body is "Entry-X", and anything after the closing bracket, a
    // space included, is kept.
    static const std::regex prefix(R"(^\[[^\[\]]+:[0-9]+\] \[[0-9]+\])");
    std::smatch m;
    if (!std::regex_search(line, m, prefix)) {
        return std::string();
    }
    return line.substr(static_cast<size_t>(m.length(0)));
}

// True when `body` is `expected` with ANY_TIME replaced by a non-negative decimal.
bool SameWithTime(const std::string &body, const std::string &expected) {
    // The marker is the text "-424242". An expected line without it must match exactly.
    const std::string marker = std::to_string(ANY_TIME);
    const size_t at = expected.find(marker);
    if (at == std::string::npos) {
        return body == expected;
    }
    const std::string head = expected.substr(0, at);
    const std::string tail = expected.substr(at + marker.size());
    // The body must be longer than head plus tail, so at least one character stands where the time
    // goes. It must also begin with the head and end with the tail.
    if (body.size() <= head.size() + tail.size() || body.compare(0, head.size(), head) != 0 ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string digits = body.substr(head.size(), body.size() - head.size() - tail.size());
    // Only digits are accepted, so a negative time fails. For example, with the expected text "t
    // [-424242]us", the body "t [17]us" matches and "t [-3]us" does not.
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using api_fixture::HandleOf;

// One member as this rank calls it, and the two lines the call must write.
struct Row {
    // The exported function's name, collected into a set and compared with EXPORTED.
    const char *member;
    // A ready-made call with every argument bound, run once with the log captured.
    std::function<PelkResult()> call;
    // Must equal a captured body exactly (see FindLines).
    std::string entry;
    std::string success;  // with ANY_TIME where the elapsed time stands
};

// Every buffer a row uses, apart from the others, so that a line printing another
// row's or another argument's address shows.
struct Buffers {
    // Each Next adds a 4096-byte block of zeros. Moving an inner vector when the outer one grows
    // keeps its heap storage in place, so pointers handed out earlier stay valid.
    std::vector<std::vector<char>> blocks;
    char *Next() {
        blocks.emplace_back(4096, 0);
        return blocks.back().data();
    }
};

// The rows for rank `me` of two.  `stream` is a created stream (its id is not 0);
// `pair` is a group of both ranks; point-to-point rows put rank 0 on the first side.
std::vector<Row> Rows(uint32_t me, void *stream, int sid, int dev, Buffers &b) {
    // The world's and the pair's handles. Graph-mode rows pass them and expect them printed as
    // opBaseRimo.
    const int64_t world = HandleOf(nullptr);
    const int64_t pair = HandleOf("pair");
    const long long worldLl = static_cast<long long>(world);
    const long long pairLl = static_cast<long long>(pair);
    // These arrays are static, so the addresses that the lines print and the lambdas hold stay
    // valid after Rows returns. Rank 0's share is 3 elements at offset 0, rank 1's 4 at offset 3.
    static const uint64_t counts[2] = {3, 4};
    static const uint64_t displs[2] = {0, 3};
    // Send and receive arrays apart, so that one printed in the other's place shows.
    static const uint64_t a2aSendCounts[2] = {2, 2};
    static const uint64_t a2aSendDispls[2] = {0, 2};
    static const uint64_t a2aRecvCounts[2] = {2, 2};
    static const uint64_t a2aRecvDispls[2] = {0, 2};
    // A 2×2 send-count matrix for the two ranks, used by the all-to-all-vc rows.
    static const uint64_t matrix[4] = {1, 2, 3, 1};
    // The other rank: 1 for rank 0, 0 for rank 1.
    const uint32_t peer = 1 - me;
    std::vector<Row> rows;

    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"RimoAllReduce",
             [=] {
                 // No group is passed, so the entry line must print the world group's name.
                 return RimoAllReduce("l_ar", in, out, 6, I32, PELK_REDUCE_OP_SUM, nullptr, stream);
             },
             Fmt("Entry-RimoAllReduce:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                 "dataType[%s], op[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                 "l_ar", in, out, 6ULL, "int32", "sum", WORLD, sid, dev),
             Fmt("rimo allreduce success,take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                 ANY_TIME, "l_ar", in, out, 6ULL, "int32", "sum")});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"RimoReduce",
             [=] {
                 // Root 1 names the second rank of "pair".
                 return RimoReduce("l_rd", in, out, 7, F32, PELK_REDUCE_OP_MAX, 1, "pair", stream);
             },
             Fmt("Entry-RimoReduce:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                 "dataType[%s], op[%s], root[%u], group[%s], streamId[%d], deviceLogicId[%d]",
                 "l_rd", in, out, 7ULL, "float32", "max", 1U, "pair", sid, dev),
             Fmt("rimo reduce success, take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s], op[%s], root[%u]",
                 ANY_TIME, "l_rd", in, out, 7ULL, "float32", "max", 1U)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"RimoReduceScatter",
             [=] {
                 return RimoReduceScatter("l_rs", in, out, 5, I32, PELK_REDUCE_OP_MIN, nullptr,
                                          stream);
             },
             Fmt("Entry-RimoReduceScatter:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                 "dataType[%s], op[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                 "l_rs", in, out, 5ULL, "int32", "min", WORLD, sid, dev),
             Fmt("rimo reduceScatter success, take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s], op[%s]",
                 ANY_TIME, "l_rs", in, out, 5ULL, "int32", "min")});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        // Each rank receives its own share: 3 on rank 0, 4 on rank 1.
        const uint64_t recvCount = counts[me];
        rows.push_back(
            {"RimoReduceScatterV",
             [=] {
                 // This entry line has no deviceLogicId field, unlike most of the others.
                 return RimoReduceScatterV("l_rsv", in, counts, displs, out, recvCount, F32,
                                           PELK_REDUCE_OP_PROD, "pair", stream);
             },
             Fmt("Entry-RimoReduceScatterV:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                 "dataType[%s], op[%s], group[%s], streamId[%d]",
                 "l_rsv", in, out, Ull(recvCount), "float32", "prod", "pair", sid),
             Fmt("rimo reducescatterv success, take time [%lld]us, tag[%s], sendBuf[%p], "
                 "recvBuf[%p], count[%llu], data_type[%s], op[%s]",
                 ANY_TIME, "l_rsv", in, out, Ull(recvCount), "float32", "prod")});
    }
    {
        // Broadcast has one buffer, printed as ptr and as input_ptr.
        void *ptr = b.Next();
        rows.push_back(
            {"RimoBroadcast",
             [=] { return RimoBroadcast("l_bc", ptr, 9, I32, 1, nullptr, stream); },
             Fmt("Entry-RimoBroadcast:tag[%s], ptr[%p], count[%llu], dataType[%s], root[%u], "
                 "group[%s], streamId[%d], deviceLogicId[%d]",
                 "l_bc", ptr, 9ULL, "int32", 1U, WORLD, sid, dev),
             Fmt("rimo broadcast success,take time [%lld]us,tag[%s], input_ptr[%p], count[%llu], "
                 "data_type[%s], root[%u]",
                 ANY_TIME, "l_bc", ptr, 9ULL, "int32", 1U)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"RimoGather", [=] { return RimoGather("l_ga", in, out, 0, 4, F32, "pair", stream); },
             Fmt("Entry-RimoGather:tag[%s], inputPtr[%p], outputPtr[%p], inputCount[%llu], "
                 "rootRank[%u], dataType[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                 "l_ga", in, out, 4ULL, 0U, "float32", "pair", sid, dev),
             Fmt("rimo gather success,take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], root_rank[%u]count[%llu], data_type[%s]",
                 ANY_TIME, "l_ga", in, out, 0U, 4ULL, "float32")});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"RimoAllGather",
             [=] { return RimoAllGather("l_ag", in, out, 3, I32, nullptr, stream); },
             Fmt("Entry-RimoAllGather:tag[%s], inputPtr[%p], outputPtr[%p], inputCount[%llu], "
                 "dataType[%s], group[%s], streamId[%d], deviceLogicId[%d]",
                 "l_ag", in, out, 3ULL, "int32", WORLD, sid, dev),
             Fmt("rimo allgather success,take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s]",
                 ANY_TIME, "l_ag", in, out, 3ULL, "int32")});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        // Each rank sends its own share and receives every rank's share through counts and displs,
        // whose addresses the entry line prints.
        const uint64_t sendCount = counts[me];
        rows.push_back(
            {"RimoAllGatherV",
             [=] {
                 return RimoAllGatherV("l_agv", in, sendCount, out, counts, displs, I32, "pair",
                                       stream);
             },
             Fmt("Entry-RimoAllGatherV:tag[%s], inputPtr[%p], outputPtr[%p], sendCount[%llu], "
                 "dataType[%s], recvCounts[%p], rdispls[%p], group[%s], streamId[%d], "
                 "deviceLogicId[%d]",
                 "l_agv", in, out, Ull(sendCount), "int32", static_cast<const void *>(counts),
                 static_cast<const void *>(displs), "pair", sid, dev),
             Fmt("rimo allgatherv success,take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s]",
                 ANY_TIME, "l_agv", in, out, Ull(sendCount), "int32")});
    }
    // Send and receive by group name: rank 0 sends first, then rank 1 does; each round
    // with its own group text, tag and srTag.
    for (uint32_t sender = 0; sender < 2; ++sender) {
        // Both ranks build their rows in the same order. So rank 0's send row and rank 1's receive
        // row stand at the same index and run against each other. Over both rounds, each rank gets
        // one RimoSend row and one RimoReceive row.
        void *buf = b.Next();
        const char *tag = sender == 0 ? "l_sr0" : "l_sr1";
        // A null group in the first round checks that the world's name is printed; the second
        // round passes "pair" by name.
        const char *group = sender == 0 ? nullptr : "pair";
        const char *groupName = sender == 0 ? WORLD : "pair";
        const uint32_t srTag = 3 + sender;
        if (me == sender) {
            rows.push_back(
                {"RimoSend", [=] { return RimoSend(tag, buf, 8, I32, peer, srTag, group, stream); },
                 Fmt("Entry-RimoSend:tag[%s], inputPtr[%p], count[%llu], dataType[%s], "
                     "destRank[%u], srTag[%u], group[%s], streamId[%d], deviceLogicId[%d]",
                     tag, buf, 8ULL, "int32", peer, srTag, groupName, sid, dev),
                 Fmt("rimo send success,time[%lld]us,tag[%s],inputPtr[%p],count[%llu],"
                     "dataType[%s],destRank[%u],srTag[%u]",
                     ANY_TIME, tag, buf, 8ULL, "int32", peer, srTag)});
        } else {
            rows.push_back(
                {"RimoReceive",
                 [=] { return RimoReceive(tag, buf, 8, I32, peer, srTag, group, stream); },
                 Fmt("Entry-RimoReceive:tag[%s], outputPtr[%p], count[%llu], dataType[%s], "
                     "srcRank[%u], srTag[%u],group[%s], streamId[%d], deviceLogicId[%d]",
                     tag, buf, 8ULL, "int32", peer, srTag, groupName, sid, dev),
                 Fmt("rimo receive success,time[%lld]us,tag[%s],outputPtr[%p],count[%llu],"
                     "dataType[%s],srcRank[%u],srTag[%u]",
                     ANY_TIME, tag, buf, 8ULL, "int32", peer, srTag)});
        }
    }
    // The same on graph-mode handles: the world's, then the pair's.
    for (uint32_t sender = 0; sender < 2; ++sender) {
        // As above: the first round sends on the world's handle from rank 0, the second on the
        // pair's handle from rank 1.
        void *buf = b.Next();
        const char *tag = sender == 0 ? "l_gsr0" : "l_gsr1";
        const int64_t h = sender == 0 ? world : pair;
        const long long hLl = sender == 0 ? worldLl : pairLl;
        const uint32_t srTag = 5 + sender;
        if (me == sender) {
            rows.push_back(
                {"PelkCommGraphSend",
                 [=] { return PelkCommGraphSend(tag, buf, 10, F32, peer, srTag, h, stream); },
                 Fmt("Entry-PelkCommGraphSend:tag[%s], inputPtr[%p], count[%llu], dataType[%s], "
                     "destRank[%u], srTag[%u], opBaseRimo[%lld], streamId[%d]",
                     tag, buf, 10ULL, "float32", peer, srTag, hLl, sid),
                 Fmt("PelkCommGraphSend success,time[%lld]us,tag[%s],inputPtr[%p],count[%llu],"
                     "dataType[%s],destRank[%u],srTag[%u], opBaseRimo[%lld]",
                     ANY_TIME, tag, buf, 10ULL, "float32", peer, srTag, hLl)});
        } else {
            rows.push_back(
                {"PelkCommGraphReceive",
                 [=] { return PelkCommGraphReceive(tag, buf, 10, F32, peer, srTag, h, stream); },
                 Fmt("Entry-PelkCommGraphReceive:tag[%s], outputPtr[%p], count[%llu], "
                     "dataType[%s], srcRank[%u], srTag[%u], opBaseRimo[%lld], streamId[%d]",
                     tag, buf, 10ULL, "float32", peer, srTag, hLl, sid),
                 Fmt("PelkCommGraphReceive success,time[%lld]us, tag[%s], outputPtr[%p], "
                     "count[%llu], dataType[%s], srcRank[%u], srTag[%u], opBaseRimo[%lld],",
                     ANY_TIME, tag, buf, 10ULL, "float32", peer, srTag, hLl)});
        }
    }
    // The all-to-all family: the graph-mode members write the lines of their group-name
    // twins, without the group.
    const void *sc = a2aSendCounts;
    const void *sd = a2aSendDispls;
    const void *rc = a2aRecvCounts;
    const void *rd = a2aRecvDispls;
    const void *mx = matrix;
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"RimoAlltoAllV",
             [=] {
                 return RimoAlltoAllV(in, sc, sd, I32, out, rc, rd, I32, "pair", stream, "l_v");
             },
             Fmt("Entry-RimoAlltoAllV:tag[%s], sendBuf[%p], recvBuf[%p], sendCounts[%p], "
                 "recvCounts[%p],sendType[%s], recvType[%s], group[%s], streamId[%d], "
                 "deviceLogicId[%d]",
                 "l_v", in, out, sc, rc, "int32", "int32", "pair", sid, dev),
             Fmt("RimoAlltoAllV success,take time [%lld]us, tag[%s], sendBuf[%p], recvBuf[%p], "
                 "sendCounts[%p], recvCounts[%p], sendType[%s], recvType[%s], group[%s], "
                 "streamId[%d]",
                 ANY_TIME, "l_v", in, out, sc, rc, "int32", "int32", "pair", sid)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        // The entry line of all-to-all-vc prints a hash of the matrix, which is computed here with
        // the same helper for two ranks. The success line prints the matrix's address instead.
        uint64_t hash = 0;
        (void)RimoGetHashFromSendCountMatrix(hash, matrix, 2, "l_vc");
        rows.push_back(
            {"RimoAlltoAllVC",
             [=] { return RimoAlltoAllVC(in, mx, F32, out, F32, nullptr, stream, "l_vc"); },
             Fmt("Entry-RimoAlltoAllVC:tag[%s], sendBuf[%p], sendCountMatrixHash[%llu], "
                 "sendType[%s], recvBuf[%p], recvType[%s], group[%s], streamId[%d], "
                 "deviceLogicId[%d]",
                 "l_vc", in, Ull(hash), "float32", out, "float32", WORLD, sid, dev),
             Fmt("RimoAlltoAllVC success,take time [%lld]us, tag[%s], sendBuf[%p], "
                 "sendCountMatrix[%p], sendType[%s], recvBuf[%p], recvType[%s], group[%s], "
                 "streamId[%d]",
                 ANY_TIME, "l_vc", in, mx, "float32", out, "float32", WORLD, sid)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"RimoAlltoAll",
             [=] { return RimoAlltoAll(in, 3, I32, out, 3, I32, "pair", stream, "l_a"); },
             Fmt("Entry-RimoAlltoAll:tag[%s], sendBuf[%p], recvBuf[%p], sendCount[%llu], "
                 "recvCount[%llu],sendType[%s], recvType[%s], group[%s], streamId[%d], "
                 "deviceLogicId[%d]",
                 "l_a", in, out, 3ULL, 3ULL, "int32", "int32", "pair", sid, dev),
             Fmt("RimoAlltoAll success,take time [%lld]us, tag[%s], sendBuf[%p], recvBuf[%p], "
                 "sendCount[%llu], recvCounts[%llu], sendType[%s], recvType[%s], group[%s], "
                 "streamId[%d]",
                 ANY_TIME, "l_a", in, out, 3ULL, 3ULL, "int32", "int32", "pair", sid)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"PelkCommGraphAlltoAllV",
             [=] {
                 // This graph-mode member is expected to write the RimoAlltoAllV texts, without
                 // the group field.
                 return PelkCommGraphAlltoAllV(in, sc, sd, F32, out, rc, rd, F32, world, stream,
                                               "l_gv");
             },
             Fmt("Entry-RimoAlltoAllV:tag[%s], sendBuf[%p], recvBuf[%p], sendCounts[%p], "
                 "recvCounts[%p],sendType[%s], recvType[%s], streamId[%d], deviceLogicId[%d]",
                 "l_gv", in, out, sc, rc, "float32", "float32", sid, dev),
             Fmt("RimoAlltoAllV success,take time [%lld]us, tag[%s], sendBuf[%p], recvBuf[%p], "
                 "sendCounts[%p], recvCounts[%p], sendType[%s], recvType[%s], streamId[%d]",
                 ANY_TIME, "l_gv", in, out, sc, rc, "float32", "float32", sid)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        uint64_t hash = 0;
        (void)RimoGetHashFromSendCountMatrix(hash, matrix, 2, "l_gvc");
        rows.push_back(
            {"PelkCommGraphAlltoAllVC",
             [=] { return PelkCommGraphAlltoAllVC(in, mx, I32, out, I32, pair, stream, "l_gvc"); },
             Fmt("Entry-RimoAlltoAllVC:tag[%s], sendBuf[%p], sendCountMatrixHash[%llu], "
                 "sendType[%s], recvBuf[%p], recvType[%s], streamId[%d], deviceLogicId[%d]",
                 "l_gvc", in, Ull(hash), "int32", out, "int32", sid, dev),
             Fmt("RimoAlltoAllVC success, take time [%lld]us, tag[%s], sendBuf[%p], "
                 "recvBuf[%p], sendCountMatrix[%p], sendType[%s], recvType[%s], streamId[%d]",
                 ANY_TIME, "l_gvc", in, out, mx, "int32", "int32", sid)});
    }
    // The graph-mode forms of the other collectives.
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"PelkCommGraphAllGather",
             [=] { return PelkCommGraphAllGather("l_gag", in, out, 5, F32, pair, stream); },
             Fmt("Entry-PelkCommGraphAllGather:tag[%s], inputPtr[%p], outputPtr[%p], "
                 "inputCount[%llu], dataType[%s], opBaseRimo[%lld] streamId[%d]",
                 "l_gag", in, out, 5ULL, "float32", pairLl, sid),
             Fmt("PelkCommGraphAllGather success,take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s], opBaseRimo[%lld]",
                 ANY_TIME, "l_gag", in, out, 5ULL, "float32", pairLl)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"PelkCommGraphAllReduce",
             [=] {
                 return PelkCommGraphAllReduce("l_gar", in, out, 11, I32, PELK_REDUCE_OP_MAX, world,
                                               stream);
             },
             Fmt("Entry-PelkCommGraphAllReduce:tag[%s], inputPtr[%p], outputPtr[%p], "
                 "count[%llu], dataType[%s], op[%s], opBaseRimo[%lld], streamId[%d]",
                 "l_gar", in, out, 11ULL, "int32", "max", worldLl, sid),
             Fmt("PelkCommGraphAllReduce success,take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s], op[%s], opBaseRimo[%lld]",
                 ANY_TIME, "l_gar", in, out, 11ULL, "int32", "max", worldLl)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"PelkCommGraphReduceScatter",
             [=] {
                 return PelkCommGraphReduceScatter("l_grs", in, out, 4, F32, PELK_REDUCE_OP_SUM,
                                                   pair, stream);
             },
             Fmt("Entry-PelkCommGraphReduceScatter:tag[%s], inputPtr[%p], outputPtr[%p], "
                 "count[%llu], dataType[%s], op[%s], opBaseRimo[%lld], streamId[%d]",
                 "l_grs", in, out, 4ULL, "float32", "sum", pairLl, sid),
             Fmt("PelkCommGraphReduceScatter success, take time [%lld]us, tag[%s], "
                 "input_ptr[%p], output_ptr[%p], count[%llu], data_type[%s], op[%s], "
                 "opBaseRimo[%lld]",
                 ANY_TIME, "l_grs", in, out, 4ULL, "float32", "sum", pairLl)});
    }
    {
        void *in = b.Next();
        void *out = b.Next();
        rows.push_back(
            {"PelkCommGraphReduce",
             [=] {
                 return PelkCommGraphReduce("l_grd", in, out, 12, I32, PELK_REDUCE_OP_MIN, 0, world,
                                            stream);
             },
             Fmt("Entry-PelkCommGraphReduce:tag[%s], inputPtr[%p], outputPtr[%p], count[%llu], "
                 "dataType[%s], op[%s], root[%u], opBaseRimo[%lld], streamId[%d]",
                 "l_grd", in, out, 12ULL, "int32", "min", 0U, worldLl, sid),
             Fmt("PelkCommGraphReduce success, take time [%lld]us, tag[%s], input_ptr[%p], "
                 "output_ptr[%p], count[%llu], data_type[%s], op[%s], root[%u], "
                 "opBaseRimo[%lld]",
                 ANY_TIME, "l_grd", in, out, 12ULL, "int32", "min", 0U, worldLl)});
    }
    {
        void *ptr = b.Next();
        rows.push_back(
            {"PelkCommGraphBroadcast",
             [=] { return PelkCommGraphBroadcast("l_gbc", ptr, 13, F32, 1, pair, stream); },
             Fmt("Entry-PelkCommGraphBroadcast:tag[%s], ptr[%p], count[%llu], dataType[%s], "
                 "root[%u], opBaseRimo[%lld], streamId[%d]",
                 "l_gbc", ptr, 13ULL, "float32", 1U, pairLl, sid),
             Fmt("PelkCommGraphBroadcast success,take time [%lld]us,tag[%s], input_ptr[%p], "
                 "count[%llu], data_type[%s], root[%u], opBaseRimo[%lld]",
                 ANY_TIME, "l_gbc", ptr, 13ULL, "float32", 1U, pairLl)});
    }
    // Rows run in this order on both ranks, which is what pairs the point-to-point rows across the
    // two processes.
    return rows;
}

// Where the lines of one call stand among the captured lines: the index of every run
// channel info line that is exactly the entry text, and of every one that is the
// success text.
struct Found {
    std::vector<size_t> entries;
    std::vector<size_t> successes;
};

// Only info lines of the run channel count. Each body is compared exactly with the entry text and,
// allowing for the time, with the success text. The test then expects exactly one of each, with
// the entry first.
Found FindLines(const std::vector<log_testing::CapturedLine> &lines, const Row &row) {
    Found f;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto &l = lines[i];
        if (l.moduleId != WLOG_MODULE_RUN || l.level != WLOG_INFO) {
            continue;
        }
        const std::string body = Body(l.text);
        if (body == row.entry) {
            f.entries.push_back(i);
        }
        if (SameWithTime(body, row.success)) {
            f.successes.push_back(i);
        }
    }
    return f;
}

// The run channel's lines of one call, for the message of a failed row.
std::string RunLines(const std::vector<log_testing::CapturedLine> &lines) {
    // Every run-channel line of the call, one per line, quoted in a failing row's message.
    std::string text;
    for (const auto &l : lines) {
        if (l.moduleId == WLOG_MODULE_RUN) {
            text += "  " + l.text + "\n";
        }
    }
    return text;
}

// Every rank must run each of these 22 names at least once; the set comparison also shows any
// extra name.
const std::set<std::string> EXPORTED = {
    "RimoAllReduce",
    "RimoReduce",
    "RimoReduceScatter",
    "RimoReduceScatterV",
    "RimoBroadcast",
    "RimoGather",
    "RimoAllGather",
    "RimoAllGatherV",
    "RimoSend",
    "RimoReceive",
    "PelkCommGraphSend",
    "PelkCommGraphReceive",
    "RimoAlltoAllV",
    "RimoAlltoAllVC",
    "RimoAlltoAll",
    "PelkCommGraphAlltoAllV",
    "PelkCommGraphAlltoAllVC",
    "PelkCommGraphAllGather",
    "PelkCommGraphAllReduce",
    "PelkCommGraphReduceScatter",
    "PelkCommGraphReduce",
    "PelkCommGraphBroadcast",
};

// Runs one rank in its own process. It returns 10 when init fails and 11 when the group, streams
// or queries fail. It returns 12 when stream cleanup fails, the stream id is not above 1, or the
// device is not the rank. Otherwise it returns 0.
int RunRank(int rank, const std::string &table) {
    // Set before RimoInit, so the rank's init sees it.
    setenv("PELK_CONNECT_TIMEOUT", "20", 1);
    runtime_testing::SetDefaultPairLinkType(PCIE_TYPE);
    // Each rank uses the device numbered like itself, which the final check dev == rank relies on.
    runtime_testing::SetDefaultCurrentDevice(rank);
    if (RimoInit(table.c_str(), std::to_string(rank).c_str(), PELK_WORKMODE_DEVICE) != PELK_OK) {
        return 10;
    }
    const uint32_t both[] = {0, 1};
    // The second stream of the process: its id differs from both ranks' devices, so a
    // line that prints one in the other's place shows.
    void *first = nullptr;
    void *stream = nullptr;
    int32_t sid = 0;
    int32_t dev = -1;
    // The group "pair" holds ranks 0 and 1. The second created stream is the one the rows use, and
    // its id and the current device are read for the expected lines.
    if (RimoCreateGroup("pair", 2, both) != PELK_OK || orlaStreamCreate(&first, 0) != PELK_OK ||
        orlaStreamCreate(&stream, 0) != PELK_OK || orlaGetStreamId(stream, sid) != PELK_OK ||
        orlaGetDevice(dev) != PELK_OK) {
        return 11;
    }
    // Info level is needed, since the entry and success lines are info lines; they are captured
    // and not printed to the screen.
    log_testing::SetLogLevel(WLOG_INFO);
    log_testing::SetRunInfoToScreen(false);
    Buffers buffers;
    const auto rows = Rows(static_cast<uint32_t>(rank), stream, sid, dev, buffers);
    std::set<std::string> checked;
    for (const Row &row : rows) {
        checked.insert(row.member);
        // A capture per row keeps each call's lines apart from the others'.
        log_testing::LogCapture capture;
        const PelkResult ret = row.call();
        const auto lines = capture.Lines();
        const Found f = FindLines(lines, row);
        EXPECT_EQ(ret, PELK_OK) << row.member;
        EXPECT_EQ(f.entries.size(), 1U) << row.member << " on rank " << rank << ", entry line\n  "
                                        << row.entry << "\nrun lines:\n"
                                        << RunLines(lines);
        EXPECT_EQ(f.successes.size(), 1U) << row.member << " on rank " << rank
                                          << ", success line\n  " << row.success << "\nrun lines:\n"
                                          << RunLines(lines);
        // Order is compared only when both lines were found once, so a missing line does not add a
        // second failure.
        if (f.entries.size() == 1 && f.successes.size() == 1) {
            EXPECT_LT(f.entries[0], f.successes[0]) << row.member;
        }
    }
    EXPECT_EQ(checked, EXPORTED) << "rank " << rank;
    // Log settings are reset before the streams are synchronized and destroyed.
    log_testing::ResetSettings();
    const bool streamOk = pelkStreamSynchronize(stream) == PELK_OK &&
                          orlaStreamDestroy(stream) == PELK_OK &&
                          orlaStreamDestroy(first) == PELK_OK;
    RimoDestroy();
    // sid > 1 confirms the rows ran on a stream other than the first.
    return streamOk && sid > 1 && dev == rank ? 0 : 12;
}

TEST(DeviceCollectiveLines, EveryExportedMemberWritesItsEntryAndSuccessLines) {
    // Reserves the ports, and port 1 goes into the two-rank table.
    pelk_test::PortBlock ports;
    const std::string table = api_fixture::RankTable(1, 2, false, ports.Port(1));
    // Runs two processes, each calling RunRank with its rank and the shared table, within 60
    // seconds.
    auto results = pelk_test::RunRanksAsProcesses(
        2, [&](int rank) { return RunRank(rank, table); }, std::chrono::seconds(60));
    // Passes only when both processes succeeded.
    EXPECT_TRUE(pelk_test::AllSucceeded(results));
}

}  // namespace
}  // namespace dev_coll_lines_multiproc_test
