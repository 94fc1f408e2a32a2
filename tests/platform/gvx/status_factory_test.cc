// The graph-engine error-number registry.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gvx/status_factory.h"

namespace status_factory_test {
namespace {

TEST(StatusFactory, OneInstanceFirstTextWinsNullIgnored) {
    gvx::StatusFactory *f = gvx::StatusFactory::Instance();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, gvx::StatusFactory::Instance());
    // The registry is expected to be empty here, so this test must run before any other
    // registration in the process.
    EXPECT_TRUE(f->GetErrorNoMap().empty());

    f->RegisterErrorNo(0xFFFFFFFFU, "failed");
    f->RegisterErrorNo(0, "success");
    // A second registration for 0 keeps the first text, "success".
    f->RegisterErrorNo(0, "other");
    // A null text is ignored, so 7 stays unregistered and reads back as empty.
    f->RegisterErrorNo(7, nullptr);
    const std::map<uint32_t, std::string> want = {{0, "success"}, {0xFFFFFFFFU, "failed"}};
    EXPECT_EQ(f->GetErrorNoMap(), want);
    EXPECT_EQ(f->GetErrorNoMap().rbegin()->first, 0xFFFFFFFFU);  // ordered as unsigned
    EXPECT_EQ(f->GetErrDesc(0), "success");
    EXPECT_EQ(f->GetErrDesc(7), "");
}

TEST(StatusFactory, RegistrationCopiesTheText) {
    char text[] = "first";
    gvx::StatusFactory::Instance()->RegisterErrorNo(5, text);
    // Changing the caller's buffer afterwards must not change the stored text, so the registry
    // holds its own copy.
    text[0] = 'X';
    EXPECT_EQ(gvx::StatusFactory::Instance()->GetErrDesc(5), "first");
}

}  // namespace
}  // namespace status_factory_test
