// Bit maps: runs of clear bits found from a hint, wrapping to the map's start, never past
// the map's size; found runs set, cleared runs free again.
#include <gtest/gtest.h>
#include <wdm.h>

#include <string>

namespace {

// A map of the text's length: '1' a set bit, anything else a clear one.
struct TEXT_MAP {
    ULONG Bits[4] = {};
    RTL_BITMAP Map = {};
    explicit TEXT_MAP(const std::string& Text) {
        RtlInitializeBitMap(&Map, Bits, (ULONG)Text.size());
        for (size_t i = 0; i < Text.size(); i++) {
            if (Text[i] == '1') Bits[i / 32] |= 1u << (i % 32);
        }
    }
    std::string Text() const {
        std::string text;
        for (ULONG i = 0; i < Map.SizeOfBitMap; i++) text += (Bits[i / 32] >> (i % 32)) & 1 ? '1' : '0';
        return text;
    }
};

TEST(RtlBitMapTest, ClearRunsAreFoundFromTheHint) {
    const std::string full(32, '1');
    const struct {
        const char* Case;
        std::string Map;
        ULONG Count;
        ULONG Hint;
        ULONG Found;
    } cases[] = {
        {"at the hint", "0000", 2, 1, 1},
        {"behind set bits", "1100110000", 3, 0, 6},
        {"wrapped to the start", "0011111100", 2, 9, 0},
        {"wrapped, across the hint", "1111110000", 4, 8, 6},
        {"a run across the hint from before it", "1100001111", 4, 4, 2},
        {"a hint outside the map starts at 0", "0110", 1, 99, 0},
        {"past whole words of set bits", full + full + "1000", 3, 0, 65},
        {"not past the map's end", "1110", 2, 0, ~0u},
        {"more than the map", "00", 3, 0, ~0u},
        {"none free", "1111", 1, 2, ~0u},
    };
    for (const auto& row : cases) {
        TEXT_MAP map(row.Map);
        EXPECT_EQ(RtlFindClearBits(&map.Map, row.Count, row.Hint), row.Found) << row.Case;
        EXPECT_EQ(map.Text(), row.Map) << row.Case << ": a search alone changes nothing";
    }
}

TEST(RtlBitMapTest, FoundRunsAreSetAndClearedRunsFreeAgain) {
    TEXT_MAP map("0000000000");
    EXPECT_EQ(RtlFindClearBitsAndSet(&map.Map, 3, 2), 2u);
    EXPECT_EQ(map.Text(), "0011100000");
    EXPECT_EQ(RtlFindClearBitsAndSet(&map.Map, 6, 0), ~0u);
    EXPECT_EQ(map.Text(), "0011100000") << "a failed search sets nothing";
    RtlClearBits(&map.Map, 3, 1);
    EXPECT_EQ(map.Text(), "0010100000");
    RtlClearAllBits(&map.Map);
    EXPECT_EQ(map.Text(), "0000000000");
}

}  // namespace
