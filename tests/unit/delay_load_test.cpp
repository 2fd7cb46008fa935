#include "vorna/delay_load.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Version = const char*();

TEST(DelayLoadedLibrary, OpensAtFirstUseAndFindsItsFunctions) {
    vorna::DelayLoadedLibrary zlib("libz.so.1");
    Version* version = zlib.function<Version>("zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_GT(std::strlen(version()), 0u);
    EXPECT_EQ(zlib.function<Version>("zlibVersion"), version);
}

// A library or function that the program was built against but cannot find ends it, naming what is missing,
// instead of returning a pointer that the caller would call.
TEST(DelayLoadedLibraryDeathTest, MissingLibraryOrFunctionEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vorna::DelayLoadedLibrary absent("libvorna-absent.so.0");
    EXPECT_DEATH(absent.function<Version>("anything"), "cannot open libvorna-absent.so.0");
    vorna::DelayLoadedLibrary zlib("libz.so.1");
    EXPECT_DEATH(zlib.function<Version>("vorna_no_such_function"), "libz.so.1 has no vorna_no_such_function");
}

} // namespace
