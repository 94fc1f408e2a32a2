// The embedding service's fixed records: sizes, defaults byte by byte, the task records
// and their checked down-cast, and the request record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "comm/pelk_comm_base.h"
#include "es/es_utils.h"
#include "es/op_task.h"
#include "es/pelk_comm_rpc.h"
#include "es/pelk_impl_rpc.h"
#include "log_testing/log_capture.h"
#include "pelk/pelk_constants.h"
#include "pelk/pelk_es_records.h"

namespace pelk {
namespace es_records_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a record built by default-initialisation on a 0xAA-filled buffer: a byte
// that no member sets (implicit padding) stays 0xAA and fails the comparison.
template <typename R>
Bytes Fresh() {
    alignas(R) unsigned char room[sizeof(R)];
    std::memset(room, 0xAA, sizeof(room));
    // `new (room) R` without parentheses is default-initialisation, so a member with no default
    // member initialiser is left unwritten and keeps the 0xAA fill; the expected images therefore
    // require every byte to be set by an initialiser.
    R *r = new (room) R;
    Bytes b(room, room + sizeof(R));
    // The bytes are copied before the destructor runs, so the snapshot is of the freshly
    // constructed record and not of anything destruction leaves behind.
    r->~R();
    return b;
}

// Writes `value` little-endian, lowest byte first, keeping only `width` bytes; for example Put(b,
// 48, 8, ~0ULL) sets bytes 48..55 to 0xFF. The expected images are compared with raw object bytes,
// so they assume a little-endian host.
void Put(Bytes &b, size_t off, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i) {
        b[off + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The envelope's defaults at `off`: data type 255, global step -1, the four rank and tag
// fields of the end points all ones.
void PutEnvelope(Bytes &b, size_t off) {
    Put(b, off + 32, 4, 255);
    Put(b, off + 48, 8, ~0ULL);
    // The four 4-byte end-point fields sit at 60, 64, 72 and 76; bytes 68..71 between them are
    // expected to stay zero.
    for (size_t field : {60, 64, 72, 76}) {
        Put(b, off + field, 4, 0xFFFFFFFFu);
    }
}

// One record under test: its name for the trace, a snapshot of a fresh instance, its exact size,
// and a patch that writes the non-zero defaults into an all-zero image.
struct RecordCase {
    const char *name;
    std::function<Bytes()> fresh;
    size_t size;
    std::function<void(Bytes &)> defaults;  // on top of all zero
};

TEST(EsRecords, SizesAndDefaultsByteByByte) {
    // Every byte that a case's patch does not name must be zero, so a new non-zero default or new
    // padding in any record fails here until its case is updated.
    const std::vector<RecordCase> cases = {
        {"PelkEnvelopeDef", Fresh<PelkEnvelopeDef>, 128, [](Bytes &b) { PutEnvelope(b, 0); }},
        {"PelkMessageInfoDef", Fresh<PelkMessageInfoDef>, 200,
         [](Bytes &b) {
             // The message info embeds a whole envelope at byte 16, so the envelope's defaults
             // land at 48, 64 and 76..92. The three lines after it are the message's own fields.
             PutEnvelope(b, 16);
             Put(b, 168, 4, 255);
             Put(b, 172, 1, 1);
             Put(b, 184, 8, ~0ULL);
         }},
        {"PelkRequestInfo", Fresh<PelkRequestInfo>, 144,
         [](Bytes &b) {
             // PelkRequestInfo embeds only the envelope's bytes 8..79, so each envelope offset is
             // shifted by 24 - 8 = 16. Data type 32 lands at 24 + 24 = 48.
             Put(b, 0, 4, 0xFFFFFFFFu);
             // descriptor and end points: the envelope's bytes 8..79 at byte 24
             Put(b, 24 + 24, 4, 255);
             // Envelope offset 48 minus the 8 skipped bytes is 40, so the global step of -1 fills
             // bytes 64..71.
             Put(b, 24 + 40, 8, ~0ULL);
             // These are the envelope's end-point offsets 60, 64, 72 and 76, each less 8.
             for (size_t field : {52, 56, 64, 68}) {
                 Put(b, 24 + field, 4, 0xFFFFFFFFu);
             }
             Put(b, 96, 4, 2);
             Put(b, 112, 4, 0xFFFFFFFFu);
         }},
        {"RecvWrInfo", Fresh<RecvWrInfo>, 16, [](Bytes &) {}},
        {"PelkUserRequireDef", Fresh<PelkUserRequireDef>, 16, [](Bytes &) {}},
        {"PelkStatus", Fresh<PelkStatus>, 20, [](Bytes &) {}},
        {"tagReqStatus", Fresh<tagReqStatus>, 24, [](Bytes &) {}},
        {"tagLookupReqStatus", Fresh<tagLookupReqStatus>, 20, [](Bytes &) {}},
        {"tagUpdateReqStatus", Fresh<tagUpdateReqStatus>, 24, [](Bytes &) {}},
        {"PelkEsRdmaInfoForUpdate", Fresh<PelkEsRdmaInfoForUpdate>, 264,
         [](Bytes &b) {
             // The two envelopes are 128 bytes each and sit back to back: 8 + 128 = 136, and 136 +
             // 128 = 264, which is the whole record.
             PutEnvelope(b, 8);
             PutEnvelope(b, 136);
         }},
        {"LookupEnvelopeTemplate", Fresh<LookupEnvelopeTemplate>, 136,
         [](Bytes &b) { PutEnvelope(b, 8); }},
        {"CollLookupKernelPara", Fresh<CollLookupKernelPara>, 152, [](Bytes &) {}},
        {"KytoEmbeddingServiceParam", Fresh<KytoEmbeddingServiceParam>, 360,
         [](Bytes &b) {
             // Two 4-byte fields default to 255, and every other byte of the 360 is zero.
             Put(b, 28, 4, 255);
             Put(b, 104, 4, 255);
         }},
        {"EsTransportRegTable", Fresh<EsTransportRegTable>, 16520, [](Bytes &) {}},
        {"EsUpdatePara", Fresh<EsUpdatePara>, 160, [](Bytes &) {}},
    };
    // ASSERT_EQ returns from the test, so the first mismatch stops the loop. The trace names the
    // record and the streamed text names the byte.
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes got = c.fresh();
        // The size is checked first, so `got[i]` below is read only within the snapshot.
        ASSERT_EQ(got.size(), c.size);
        Bytes want(c.size, 0);
        c.defaults(want);
        for (size_t i = 0; i < c.size; ++i) {
            ASSERT_EQ(got[i], want[i]) << "byte " << i;
        }
    }
}

TEST(EsRecords, FreshUpdateTableHasDefaultsInEveryRow) {
    // The vector constructs each row with its default constructor, so each row of the table must
    // carry the same defaults as a single record.
    std::vector<PelkEsRdmaInfoForUpdate> table(PELK_ES_MAX_SERVERS);
    // The table's byte size must equal the constant exactly: PELK_ES_MAX_SERVERS rows of 264
    // bytes, with no padding between them.
    ASSERT_EQ(table.size() * sizeof(PelkEsRdmaInfoForUpdate), PELK_ES_UPDATE_TABLE_BYTES);
    for (const PelkEsRdmaInfoForUpdate &row : table) {
        EXPECT_EQ(row.commType, ES_COMM_TYPE_UNSET);
        // Each row's key envelope and value envelope are both checked.
        for (const PelkEnvelopeDef *e : {&row.keyEnvelope, &row.valueEnvelope}) {
            EXPECT_EQ(e->desc.dataType, PELK_DATA_TYPE_RESERVED);
            EXPECT_EQ(e->desc.globalStep, -1);
            EXPECT_EQ(e->ends.srcRank, PELK_ES_RANK_UNSET);
            EXPECT_EQ(e->ends.dstTag, -1);
        }
    }
}

TEST(EsRecords, UpdateParaCopiesTheBlock) {
    KytoEmbeddingServiceParam block;
    block.tag = 7;
    block.keys = 0x1000;
    block.values = 0x2000;
    block.keyMaxNum = 0x100000005ULL;  // the low 32 bits travel
    EsUpdatePara para;
    ASSERT_EQ(PelkImplRpc::SetupEsUpdatePara(para, block), PELK_OK);
    EXPECT_EQ(para.tag, 7u);
    EXPECT_EQ(para.keys, 0x1000u);
    EXPECT_EQ(para.values, 0x2000u);
    // 0x100000005 keeps only its low 32 bits, 0x00000005, so keyNum is 5.
    EXPECT_EQ(para.keyNum, 5u);
    EXPECT_STREQ(para.name, "");

    // Only the characters are copied, not a terminating zero, so the STREQ below depends on the
    // bytes after them in groupName being zero.
    std::memcpy(block.groupName, PELK_WORLD_GROUP, std::strlen(PELK_WORLD_GROUP));
    ASSERT_EQ(PelkImplRpc::SetupEsUpdatePara(para, block), PELK_OK);
    EXPECT_STREQ(para.name, PELK_WORLD_GROUP);
}

TEST(EsTasks, DefaultsOfTheRecords) {
    TransTask t;
    EXPECT_EQ(t.peerRank, 0xFFFFFFFFu);
    EXPECT_EQ(t.localRank, 0xFFFFFFFFu);
    EXPECT_EQ(t.dataType, PELK_DATA_TYPE_RESERVED);
    EXPECT_EQ(t.count, 0u);
    EXPECT_TRUE(t.peerList.empty());
    EXPECT_TRUE(t.outputs.empty());

    // Each check builds a temporary, so every value shown is a constructor default.
    EXPECT_EQ(WaitSomeTask().taskType, OpTaskType::TASK_WAIT);
    EXPECT_EQ(WaitSomeTask().tag, 0);
    EXPECT_EQ(UpdateTransTask().isProbe, 1);
    EXPECT_EQ(MemTask().taskType, OpTaskType::TASK_MEMCPY);
    EXPECT_EQ(ResetUniqueHandleTask().multiChunk, 1);

    KeyReduceTask k;
    EXPECT_EQ(k.taskType, OpTaskType::TASK_UPDATE_KEY_REDUCE);
    EXPECT_EQ(k.indices, nullptr);
    EXPECT_EQ(k.withIndices, 0);
    EXPECT_EQ(k.paired, 0);
    EXPECT_EQ(k.keyDataType, PELK_DATA_TYPE_RESERVED);
    EXPECT_EQ(k.valueDataType, PELK_DATA_TYPE_RESERVED);

    ReduceSumTask r;
    // With no step address GlobalStep yields -1. Once globalStepAddr points at `step`, it reads 42
    // through the pointer, so the pointer must outlive every later call.
    EXPECT_EQ(r.GlobalStep(), -1);
    int64_t step = 42;
    r.globalStepAddr = &step;
    EXPECT_EQ(r.GlobalStep(), 42);
}

TEST(EsTasks, DownCastChecksTheClass) {
    // The second constructor argument becomes the tag, which the cast below exposes as 3.
    std::unique_ptr<OpTask> trans(new TransTask(OpTaskType::TASK_ISEND, 3));
    std::unique_ptr<OpTask> wait(new WaitSomeTask());
    std::unique_ptr<OpTask> mem(new MemTask());
    std::unique_ptr<OpTask> keyReduce(new KeyReduceTask());

    TransTask *asTrans = nullptr;
    EXPECT_EQ(TaskCast(trans.get(), asTrans, "TaskIsend"), PELK_OK);
    EXPECT_EQ(asTrans->tag, 3);
    EXPECT_EQ(TaskCast(wait.get(), asTrans, "TaskSend"), PELK_OK);  // a derived record

    WaitSomeTask *asWait = nullptr;
    log_testing::LogCapture capture;
    // A record of the wrong class is refused and the output pointer stays null. The log line
    // carries the caller's name in brackets, then the task's type and tag.
    EXPECT_EQ(TaskCast(trans.get(), asWait, "TaskWait"), PELK_E_BAD_PARAM);
    EXPECT_EQ(asWait, nullptr);
    EXPECT_TRUE(capture.Contains("[TaskWait]task type[2] tag[3]"));

    PartitionMapTask *asMap = nullptr;
    EXPECT_EQ(TaskCast(mem.get(), asMap, "TaskSendKeys"), PELK_E_BAD_PARAM);
    ReduceSumTask *asReduce = nullptr;
    // A KeyReduceTask passes as a ReduceSumTask but not as a PsReduceSumTask.
    EXPECT_EQ(TaskCast(keyReduce.get(), asReduce, "TaskUpdate"), PELK_OK);
    PsReduceSumTask *asPs = nullptr;
    EXPECT_EQ(TaskCast(keyReduce.get(), asPs, "TaskUpdate"), PELK_E_BAD_PARAM);
    // A null source gives PELK_E_PTR, not PELK_E_BAD_PARAM, so callers can tell a missing task
    // from a task of the wrong class.
    EXPECT_EQ(TaskCast(static_cast<OpTask *>(nullptr), asPs, "TaskUpdate"), PELK_E_PTR);
}

// A task that counts its destructions.
struct CountedTask : OpTask {
    explicit CountedTask(int &d) : dead(d) {}
    ~CountedTask() override { ++dead; }
    // A reference to the counter, so the counter must outlive every CountedTask.
    int &dead;
};

// Shared by the stack request and the pooled request, so both must start from identical defaults.
void ExpectRequestDefaults(const PelkOperator<EmbeddingServiceParam> &op) {
    const EmbeddingServiceParam &p = op.param_;
    EXPECT_EQ(p.opType, EmbeddingServiceParam::OP_COLL_REMOTE_LOOKUP);
    EXPECT_EQ(p.keyType, PELK_DATA_TYPE_RESERVED);
    EXPECT_EQ(p.valueType, PELK_DATA_TYPE_RESERVED);
    EXPECT_EQ(p.intZerocpyFlag, -1);
    EXPECT_EQ(p.outZerocpyFlag, -1);
    EXPECT_EQ(p.tag, 0);
    EXPECT_EQ(p.keys, nullptr);
    EXPECT_EQ(p.algPtr, nullptr);
    EXPECT_EQ(p.getRequestParam.commHandle, nullptr);
    EXPECT_TRUE(p.psMap.empty());
    EXPECT_TRUE(p.workerTransferMems.empty());
    EXPECT_FALSE(p.paired);
    EXPECT_TRUE(op.taskQueue.empty());
}

TEST(EsRequest, StackAndPooledRequestsStartAlikeAndReturnDropsOnlyTasks) {
    int dead = 0;  // outlives the request on the stack, whose task counts into it
    PelkOperator<EmbeddingServiceParam> onStack;
    ExpectRequestDefaults(onStack);

    PelkCommRpc comm(0, 0, "es_records");
    PelkOperator<EmbeddingServiceParam> *op = comm.EsOpNew();
    ASSERT_NE(op, nullptr);
    ExpectRequestDefaults(*op);

    op->param_.tag = 9;
    op->param_.keyNum = 12;
    op->taskQueue.emplace_back(new CountedTask(dead));
    op->taskQueue.emplace_back(new CountedTask(dead));
    // Returning a pooled request destroys each queued task: two tasks raise `dead` to 2.
    comm.EsOpDelete(op);
    EXPECT_EQ(dead, 2);
    // The request is still readable after EsOpDelete while `comm` lives; only its queue was
    // cleared.
    EXPECT_TRUE(op->taskQueue.empty());
    EXPECT_EQ(op->param_.tag, 9);  // the parameters keep their last values
    EXPECT_EQ(op->param_.keyNum, 12u);

    // A request that is not out of the pool: refused, its tasks left alone.
    log_testing::LogCapture capture;
    onStack.taskQueue.emplace_back(new CountedTask(dead));
    // Two refusals: a request that never came from the pool, and one returned twice. Each logs
    // "Free limited!" once and destroys no task, so `dead` stays 2.
    comm.EsOpDelete(&onStack);
    comm.EsOpDelete(op);  // returned already
    EXPECT_EQ(dead, 2);
    EXPECT_EQ(onStack.taskQueue.size(), 1u);
    EXPECT_EQ(capture.Count("Free limited!"), 2u);
}

TEST(EsRequest, DestroyingARequestDestroysItsTasksNotItsAlgorithm) {
    int dead = 0;
    {
        PelkOperator<EmbeddingServiceParam> op;
        op.param_.opExecutorPtr = reinterpret_cast<OpExecutor *>(0x10);  // never touched
        // algPtr holds an address no allocator gave. Had the destructor deleted it, the test would
        // crash, so this run shows the destructor frees only the task queue.
        op.param_.algPtr = reinterpret_cast<AlgBase *>(0x20);
        op.taskQueue.emplace_back(new CountedTask(dead));
    }
    EXPECT_EQ(dead, 1);
}

}  // namespace
}  // namespace es_records_test
}  // namespace pelk
