// Option scanning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flasher_options.h"

namespace {

struct Scan {
    int baudrate;
    std::string port;
    std::string command;  // "<none>" when absent
    std::string file;     // "<none>" when absent
};

// Resets rs232, command and fileName to their defaults before each call, so no case inherits state
// from the one before. It builds argv from the buffers of the by-value args, which stay alive for
// the whole call. It requires processParam to return 0 and to print exactly "argc: N \r\n".
Scan scan(std::vector<std::string> args) {
    rs232 = {19200, "/dev/ttyS0"};
    command = nullptr;
    fileName = nullptr;
    std::vector<char *> argv;
    // Each argv entry points into a string owned by args, so these pointers are valid only until
    // scan returns.
    for (auto &a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    EXPECT_EQ(processParam(static_cast<int>(argv.size()), argv.data()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "argc: " + std::to_string(argv.size()) + " \r\n");
    Scan s{rs232.baudrate, rs232.port, command ? command : "<none>", fileName ? fileName : "<none>"};
    // Nulled after copying because they may refer to argument strings that are destroyed when scan
    // returns.
    command = nullptr;
    fileName = nullptr;
    return s;
}

// Each row is an argv with the baud, port, command and file it must produce. A speed of 0, no
// digits, or above 2147483647 keeps 19200, while leading digits count ("9600abc" gives 9600). A
// flag needs a separate following value, and a value beginning with '-' is not taken ("-c -f a").
// A token starting "-c" takes the next argument ("-cwrite verify" gives verify). A later flag
// wins, and unknown flags and bare words are skipped.
TEST(Options, Table) {
    struct {
        std::vector<std::string> args;
        int baud;
        const char *port;
        const char *cmd;
        const char *file;
    } cases[] = {
        {{"chexflash"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"chexflash", "-c", "write", "-f", "a.chex", "-p", "/dev/ttyUSB0", "-s", "115200"},
         115200,
         "/dev/ttyUSB0",
         "write",
         "a.chex"},
        {{"x", "-s", "0"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-s", "abc"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-s", "9600"}, 9600, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-s", "9600abc"}, 9600, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-s", "2147483647"}, 2147483647, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-s", "2147483648"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-s", "99999999999999999999"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-c"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-cwrite"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-cwrite", "verify"}, 19200, "/dev/ttyS0", "verify", "<none>"},
        {{"x", "bare.chex"}, 19200, "/dev/ttyS0", "<none>", "<none>"},
        {{"x", "-c", "-f", "a"}, 19200, "/dev/ttyS0", "<none>", "a"},
        {{"x", "-c", "write", "-c", "verify", "extra"}, 19200, "/dev/ttyS0", "verify", "<none>"},
        {{"x", "-q", "value", "-c", "flood"}, 19200, "/dev/ttyS0", "flood", "<none>"},
    };
    // The joined arguments label each failure, so a bad case names its own argv.
    for (const auto &c : cases) {
        const Scan s = scan(c.args);
        std::string label;
        for (const auto &a : c.args) label += a + " ";
        EXPECT_EQ(s.baudrate, c.baud) << label;
        EXPECT_EQ(s.port, c.port) << label;
        EXPECT_EQ(s.command, c.cmd) << label;
        EXPECT_EQ(s.file, c.file) << label;
    }
}

// Every line ends in "\r\n" except the first, which ends in "\n". The program name passed in
// appears verbatim.
TEST(Options, UsageTextExact) {
    testing::internal::CaptureStdout();
    usage("./chexflash");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage:\n\t./chexflash [flags]  < chex_file \r\n"
              "\tOptional flags:\r\n"
              "\t\t-p port: default: /dev/ttyS0\r\n"
              "\t\t-s speed: default: 19200\r\n"
              "\tMandatory flag:\r\n"
              "\t\t-c command: [verify|write|flood]\r\n");
}

}  // namespace
