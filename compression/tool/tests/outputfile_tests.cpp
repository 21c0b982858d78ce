// Duskpress's output files: the new file written beside each output and put in its place.
#include <duskpress.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

class DuskpressOutputFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "hyl-output-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Root = pattern;
    }
    void TearDown() override { fs::remove_all(Root); }

    std::string Root;
};

std::string ReadFile(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Two threads' outputs whose names are as long as a folder entry may be and differ only in the
// thread number at their end: each new file has a name of its own in the output's folder, and
// each output ends in its place.
TEST_F(DuskpressOutputFiles, EveryNameAFolderEntryMayHaveGetsANewFileOfItsOwnBesideIt)
{
    for (size_t length = 240; length <= 255; length++) {
        for (const char* lead : {"", "x"}) {
            SCOPED_TRACE(std::to_string(length) + lead);
            // A name of two-byte characters from either parity on, so that a shortened one could end
            // inside one whatever its length.
            std::string stem = lead;
            while (stem.size() + 2 < length) {
                stem += "\xC3\xA9";
            }
            stem.resize(length - 1, 'y');
            OutputFile outputs[2];
            std::string names[2];
            for (int thread = 0; thread < 2; thread++) {
                names[thread] = Root + "/" + stem + std::to_string(thread);
                ASSERT_TRUE(openOutput(&outputs[thread], names[thread].c_str())) << std::strerror(errno);
                fs::path temporary = outputs[thread].temporary;
                EXPECT_EQ(temporary.parent_path(), fs::path(Root));
                EXPECT_LE(temporary.filename().string().size(), 255u);
                EXPECT_EQ(temporary.filename().string().find("\xC3."), std::string::npos) << "cut inside a character";
                EXPECT_TRUE(fs::exists(temporary));
            }
            EXPECT_STRNE(outputs[0].temporary, outputs[1].temporary);
            for (int thread = 0; thread < 2; thread++) {
                std::string data = "thread " + std::to_string(thread);
                ASSERT_TRUE(writeOutputFile(&outputs[thread], (const UINT8*)data.data(), (UINT32)data.size()));
                ASSERT_TRUE(placeOutput(&outputs[thread]));
                EXPECT_EQ(ReadFile(names[thread]), data);
                fs::remove(names[thread]);
            }
            EXPECT_TRUE(fs::is_empty(Root));
        }
    }
}

// A new file that was not put in place goes with the discard, and the name keeps what it held.
TEST_F(DuskpressOutputFiles, ADiscardedOutputLeavesTheNameAsItWas)
{
    std::string name = Root + "/" + std::string(255, 'n');
    std::ofstream(name) << "the user's own";
    OutputFile output;
    ASSERT_TRUE(openOutput(&output, name.c_str())) << std::strerror(errno);
    ASSERT_TRUE(writeOutputFile(&output, (const UINT8*)"new", 3));
    discardOutput(&output);
    EXPECT_EQ(ReadFile(name), "the user's own");
    EXPECT_EQ(std::distance(fs::directory_iterator(Root), fs::directory_iterator()), 1);
}

}
