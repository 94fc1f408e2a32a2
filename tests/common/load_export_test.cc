// Loading libpelk_heterog.so: what its load-time constructor leaves behind, and what the
// library exports.  This process links the core and registry libraries but not the
// heterogeneous library, so their state before the load is visible too.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/rimo_context.h"
#include "gvx/status_factory.h"
#include "infra_testing/net_testing.h"
#include "pelk/pelk_types.h"

namespace load_export_test {
namespace {

void *LoadLibrary() {
    void *handle = dlopen(PELK_HETEROG_SO, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

TEST(LibraryLoad, RegistersErrorNumbersAndInstallsCallbacks) {
    EXPECT_TRUE(gvx::StatusFactory::Instance()->GetErrorNoMap().empty());
    EXPECT_EQ(RimoGetGroupCallbacks().createGroup, nullptr);
    EXPECT_EQ(PelkGetOneSidedServiceCallback(), nullptr);

    const int initTools = infra_testing::NetworkManagerInitTools();
    const int raInits = infra_testing::DlRaFunctionInits();
    ASSERT_NE(LoadLibrary(), nullptr);
    // The platform registration objects exist from load on.
    EXPECT_EQ(infra_testing::NetworkManagerInitTools(), initTools + 1);
    EXPECT_EQ(infra_testing::DlRaFunctionInits(), raInits + 1);

    // The registry this process reaches is the one the library registered into.
    const std::map<uint32_t, std::string> want = {{0, "success"}, {0xFFFFFFFFU, "failed"}};
    EXPECT_EQ(gvx::StatusFactory::Instance()->GetErrorNoMap(), want);

    const RimoGroupCallbacks cbs = RimoGetGroupCallbacks();
    ASSERT_NE(cbs.createGroup, nullptr);
    ASSERT_NE(cbs.groupIsInit, nullptr);
    ASSERT_NE(cbs.destroyGroup, nullptr);
    ASSERT_NE(cbs.destroyOneDevice, nullptr);
    ASSERT_NE(PelkGetOneSidedServiceCallback(), nullptr);
    RimoInfoTag ctx;
    EXPECT_FALSE(cbs.groupIsInit(ctx));
    EXPECT_EQ(cbs.destroyOneDevice(ctx), PELK_OK);
}

TEST(LibraryExports, NamedSymbolsResolve) {
    void *handle = LoadLibrary();
    ASSERT_NE(handle, nullptr);
    // Called through their own types: a call through another function type is undefined.
    auto dataTypeName = reinterpret_cast<std::string (*)(PelkDataType)>(
        dlsym(handle, "_Z18GetDataTypeEnumStrB5cxx1112PelkDataType"));
    auto reduceOpName = reinterpret_cast<std::string (*)(PelkReduceOp)>(
        dlsym(handle, "_Z18GetReduceOpEnumStrB5cxx1112PelkReduceOp"));
    auto timeGap = static_cast<const int32_t *>(dlsym(handle, "TIME_THREE_TIMEGAP"));
    ASSERT_NE(dataTypeName, nullptr);
    ASSERT_NE(reduceOpName, nullptr);
    ASSERT_NE(timeGap, nullptr);
    EXPECT_EQ(dataTypeName(PELK_DATA_TYPE_BFLOAT16), "bfloat16");
    EXPECT_EQ(reduceOpName(static_cast<PelkReduceOp>(-1)), "PelkReduceOp(-1)");
    EXPECT_EQ(*timeGap, 3);
    // The one-sided functions are C functions: found by their plain names.
    for (const char *name :
         {"PelkRegisterMem", "PelkDeregisterMem", "PelkExchangeMemDesc", "PelkEnableMemAccess",
          "PelkDisableMemAccess", "PelkBatchPut", "PelkBatchGet"}) {
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    }
}

// Defined, globally visible symbols of the dynamic symbol table of an ELF64 file.
std::set<std::string> DynamicExports(const std::string &path) {
    // Read in one go: a byte-by-byte read of the library takes most of a minute under the
    // address sanitizer.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> data(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (!in) {
        data.clear();
    }
    std::set<std::string> out;
    if (data.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "cannot read " << path;
        return out;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof(eh));
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > data.size()) {
        ADD_FAILURE() << "not a 64-bit ELF file: " << path;
        return out;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), data.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &sh : sections) {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) {
            continue;
        }
        const Elf64_Shdr &strtab = sections[sh.sh_link];
        const size_t count = sh.sh_size / sizeof(Elf64_Sym);
        for (size_t i = 1; i < count; ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, data.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof(sym));
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL ||
                ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT || sym.st_name >= strtab.sh_size) {
                continue;
            }
            out.insert(std::string(data.data() + strtab.sh_offset + sym.st_name));
        }
    }
    return out;
}

std::set<std::string> AllowList() {
    std::ifstream in(PELK_EXPORTS_FILE);
    EXPECT_TRUE(in.good()) << PELK_EXPORTS_FILE;
    std::set<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.insert(line);
        }
    }
    return out;
}

TEST(LibraryExports, ExactlyTheAllowList) {
    const std::set<std::string> exported = DynamicExports(PELK_HETEROG_SO);
    const std::set<std::string> allowed = AllowList();
    std::vector<std::string> unexpected;
    std::vector<std::string> missing;
    std::set_difference(exported.begin(), exported.end(), allowed.begin(), allowed.end(),
                        std::back_inserter(unexpected));
    std::set_difference(allowed.begin(), allowed.end(), exported.begin(), exported.end(),
                        std::back_inserter(missing));
    for (const std::string &s : unexpected) {
        ADD_FAILURE() << "exported but not in the allow-list: " << s;
    }
    for (const std::string &s : missing) {
        ADD_FAILURE() << "in the allow-list but not exported: " << s;
    }
}

}  // namespace
}  // namespace load_export_test
