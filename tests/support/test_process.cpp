// The process runner everything else is timed and bounded by.
#include <gtest/gtest.h>

#include "process.h"

namespace {

TEST(ProcessRunner, StopsAChildThatOutlivesItsBound) {
    const RunResult r = runProcess({"/bin/sh", "-c", "echo started; exec sleep 30"}, 300);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(r.seconds, 5.0);
}

TEST(ProcessRunner, TimesEachPieceOfOutputAndCountsTheChildsCpu) {
    // The child spends a moment of CPU between its two lines.
    const RunResult r = runProcess(
        {"/bin/sh", "-c", "echo one; i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done; echo two >&2; echo three"},
        20000);
    ASSERT_EQ(r.status, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "one\nthree\n");
    EXPECT_EQ(r.err, "two\n");
    ASSERT_EQ(r.outPieces.size(), 2u);
    EXPECT_EQ(r.outPieces[0].offset, 0u);
    EXPECT_EQ(r.outPieces[1].offset, 4u);
    EXPECT_GT(r.outPieces[1].seconds, r.outPieces[0].seconds);
    EXPECT_GT(r.userSeconds + r.systemSeconds, 0.01);
}

}  // namespace
