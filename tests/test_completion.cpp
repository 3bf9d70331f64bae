// The bash completion, installed by cmake --install and driven by bash the
// way the shell calls it when the user presses Tab.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = CHEXFLASH_BIN;

// Calls the function that `complete -p chexflash` names with the words of
// the command line, the last one being completed; returns the candidates, one
// a line, sorted.
const char kDriver[] = R"(
script=$1; program=$2; shift 2
source "$script" || exit 3
registered=$(complete -p chexflash) || exit 4
fn=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registered")
[[ -n $fn ]] || exit 5
COMP_WORDS=("$program" "$@"); COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
"$fn" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
)";

class Completion : public ::testing::Test {
  protected:
    TempDir tmp{"chexflash-completion"};
    std::string script;

    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        const RunResult inst =
            runProcess({CMAKE_COMMAND_BIN, "--install", CHEXFLASH_BUILD_DIR, "--prefix", tmp.path + "/prefix"}, 60000);
        ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
        script = tmp.path + "/prefix/share/bash-completion/completions/chexflash";
        ASSERT_TRUE(fs::is_regular_file(script)) << "cmake --install puts no completion at " << script;
    }

    std::string complete(const std::vector<std::string> &words, const std::string &cwd = "") {
        std::vector<std::string> argv = {"/bin/bash", "--norc", "--noprofile", "-c", kDriver, "bash", script, kBin};
        argv.insert(argv.end(), words.begin(), words.end());
        const RunResult r = runProcess(argv, 20000, cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out == "\n" ? "" : r.out;
    }
};

TEST_F(Completion, CommandsSpeedsAndOptions) {
    EXPECT_EQ(complete({"-c", ""}), "flood\nverify\nwrite\n");
    EXPECT_EQ(complete({"-f", "x.chex", "-c", "v"}), "verify\n");
    EXPECT_EQ(complete({"-s", ""}), "115200\n19200\n38400\n57600\n9600\n");
    EXPECT_EQ(complete({"-s", "11"}), "115200\n");
    EXPECT_EQ(complete({"--l"}), "--list-ports\n--log\n");
    EXPECT_EQ(complete({"-c", "write", "-"}), "--help\n--list-ports\n--log\n--version\n-c\n-f\n-p\n-s\n");
}

TEST_F(Completion, ChexFilesAndFolders) {
    const std::string d = tmp.path + "/files";
    fs::create_directories(d + "/images");
    for (const char *f : {"fw.chex", "old.chex", "fw.bin", "notes.txt"}) ASSERT_TRUE(writeFile(d + "/" + f, ""));
    EXPECT_EQ(complete({"-c", "write", "-f", d + "/"}), d + "/fw.chex\n" + d + "/images\n" + d + "/old.chex\n");
    EXPECT_EQ(complete({"-f", "f"}, d), "fw.chex\n");
    EXPECT_EQ(complete({"-c", "write", "--log", "n"}, d), "notes.txt\n");
}

// -p offers what chexflash --list-ports finds, the link and its device; a
// path no port matches (a simulated board's link) completes as a file.
TEST_F(Completion, PortsFromListPorts) {
    const RunResult list = runProcess({kBin, "--list-ports"}, 10000);
    ASSERT_EQ(list.status, 0);
    std::vector<std::string> words;
    std::istringstream in(list.out);
    std::string name, arrow, device;
    while (in >> name) {
        words.push_back(name);
        if (in.peek() == ' ' && in >> arrow >> device) words.push_back(device);
    }
    std::sort(words.begin(), words.end());
    std::string expected;
    for (const auto &w : words) expected += w + "\n";
    if (!words.empty()) {
        EXPECT_EQ(complete({"-p", ""}), expected);
    }

    ASSERT_TRUE(writeFile(tmp.path + "/board-link", ""));
    EXPECT_EQ(complete({"-p", tmp.path + "/board-l"}), tmp.path + "/board-link\n");
}

}  // namespace
