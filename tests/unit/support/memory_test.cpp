#include "support/support.h"

#include <gtest/gtest.h>

TEST(AllocBlock, CountsLiveAndPeakBlocks)
{
    uint16_t live = LiveBlockCount();
    uint16_t peak = PeakBlockCount();
    void *a = AllocBlock(10), *b = AllocBlock(20), *c = AllocBlock(30);
    FreeBlock(a);
    FreeBlock(b);
    void *d = AllocBlock(40);
    EXPECT_EQ(LiveBlockCount(), live + 2);
    EXPECT_EQ(PeakBlockCount(), std::max<uint16_t>(peak, live + 3));
    FreeBlock(c);
    FreeBlock(d);
}

TEST(AllocBlock, ReusedMemoryComesBackZeroed)
{
    for (int round = 0; round < 50; round++) {
        unsigned char *p = (unsigned char *)AllocBlock(4096);
        for (int i = 0; i < 4096; i++)
            ASSERT_EQ(p[i], 0) << "round " << round << " byte " << i;
        memset(p, 0xA5, 4096);
        FreeBlock(p);
    }
}
