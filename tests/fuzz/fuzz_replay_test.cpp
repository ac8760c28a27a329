// Every input the fuzzers keep (the seed corpus and each input that once crashed a target)
// replayed through the same target bodies, in every build of the normal suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#ifdef VEKIPC_FUZZ_BRIDGE_FRAMES
#include "bridge_frame_target.h"
#endif

namespace {

namespace fs = std::filesystem;

using Target = int (*)(const uint8_t*, size_t);

struct Corpus {
    const char* name;  // folder under tests/fuzz/corpus and tests/fuzz/regressions
    Target target;
};

const Corpus kCorpora[] = {
    {"queue", vekipc::fuzz::QueueSegment},
    {"record", vekipc::fuzz::PacketRecord},
#ifdef VEKIPC_FUZZ_BRIDGE_FRAMES
    {"bridge", vekipc::fuzz::BridgeFrame},
#endif
};

std::vector<fs::path> InputsOf(const char* corpus) {
    std::vector<fs::path> inputs;
    for (const char* kind : {"corpus", "regressions"}) {
        fs::path folder = fs::path(VEKIPC_FUZZ_DIR) / kind / corpus;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    return inputs;
}

class FuzzReplay : public ::testing::TestWithParam<Corpus> {};

// A target that meets a broken check traps and ends this binary, so a finding shows as a crash
// of this test, with the input's name printed just before.
TEST_P(FuzzReplay, EveryKeptInputRunsClean) {
    std::vector<fs::path> inputs = InputsOf(GetParam().name);
    ASSERT_FALSE(inputs.empty()) << "no inputs for " << GetParam().name;
    for (const fs::path& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "replaying %s\n", input.string().c_str());
        EXPECT_EQ(GetParam().target(bytes.data(), bytes.size()), 0) << input;
    }
}

INSTANTIATE_TEST_SUITE_P(Corpora, FuzzReplay, ::testing::ValuesIn(kCorpora),
                         [](const ::testing::TestParamInfo<Corpus>& test) { return std::string(test.param.name); });

}  // namespace
