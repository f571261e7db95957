// Replays every fuzz target over its corpus (fuzz/corpus/<target>/): the
// inputs that the fuzzing kept, and the ones that once broke an invariant.
#include "fuzz_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Target {
    const char* name;
    int (*run)(const uint8_t*, size_t);
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

const Target targets[] = {
    { "command_line", command_line_fuzz },
    { "paths", paths_fuzz },
    { "send_loop", send_loop_fuzz },
    { "com_receive", com_receive_fuzz },
};

class FuzzCorpus : public ::testing::TestWithParam<Target> {
};

TEST_P(FuzzCorpus, EveryInputKeepsTheInvariants)
{
    const Target& target = GetParam();
    std::filesystem::path folder = std::filesystem::path(TALVEK_FUZZ_CORPUS) / target.name;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no corpus in " << folder;

    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        } catch (const FuzzFailure& failure) {
            ADD_FAILURE() << file.filename() << ": " << failure.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(targets),
    [](const ::testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

}
