/*
 * Pins down a hash map with string keys and values of one fixed length: its hash numbers, how its
 * bucket array grows, where a value lies beside its key, and the order in which keys come back.
 * Tests store through raw calls (pointer and length) or typed int and float wrappers, read back
 * through the lookups, and also look at the map's own counters and nodes. Iteration order follows
 * from hash, bucket count and insertion history, so a change to one of these shows up as a
 * different key order. No map is shared between tests.
 */
#include "src/map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// ASSERT macros return from the function they stand in, so this helper has to be void, and a
// refused store ends the helper but not the test that called it. The value length is 4 bytes.
void store(StringMap& m, const char* key, int32_t value) {
    ASSERT_EQ(map_set_(m, key, &value, sizeof value), 0);
}

// The iterator carries the position and is advanced through a reference, so a new pass needs a new
// iterator. Keys are copied into strings, which lets callers compare them after the map has
// changed.
std::vector<std::string> keys_in_order(const StringMap& m) {
    std::vector<std::string> keys;
    StringMapIter it = map_iter_();
    while (const char* k = map_next_(m, it)) keys.emplace_back(k);
    return keys;
}

}  // namespace

TEST(MapHash, EmptyOneCharacterAndSignExtendedBytes) {
    EXPECT_EQ(map_hash(""), 5381u);
    EXPECT_EQ(map_hash("a"), 177604u);  // 5381 * 33 ^ 97
    // Byte 0x80 enters as -128: 177573 ^ 0xFFFFFF80, not 177573 ^ 0x80.
    EXPECT_EQ(map_hash("\x80"), 0xFFFD4A25u);
    // Two bytes >= 128 in a row (UTF-8 "\xc3\xa9"), and a key long enough to
    // wrap at 32 bits.
    EXPECT_EQ(map_hash("\xc3\xa9"), 5859471u);
    EXPECT_EQ(map_hash("Subregion 12"), 1787302138u);
}

TEST(StringMap, BucketCountDoublesWhenEntriesReachIt) {
    StringMap m;
    EXPECT_EQ(m.bucket_count, 0u);
    EXPECT_EQ(map_get_(m, "x"), nullptr);
    // Bucket count after 1..9 stores.
    const uint32_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    // A new key doubles the table once the entry count has reached the bucket count: the third
    // store finds 2 entries in 2 buckets and leaves 4, the ninth finds 8 in 8 and leaves 16. An
    // empty map goes from 0 to 1.
    for (int i = 0; i < 9; i++) {
        int32_t v = i * 10;
        ASSERT_EQ(map_set_int_(m, i, &v, sizeof v), 0);
        EXPECT_EQ(m.bucket_count, expected[i]) << "after " << i + 1 << " stores";
        EXPECT_EQ(m.entry_count, static_cast<uint32_t>(i + 1));
    }
    for (int i = 0; i < 9; i++) {
        const int32_t* v = map_get_int_value(m, i);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, i * 10);
    }
}

TEST(StringMap, IntegerKeysAreTheirDecimalText) {
    StringMap m;
    map_set_int_value(m, -7, 70);
    // Negating INT32_MIN overflows 32 bits, so both ends of the range are checked for exact
    // decimal text.
    map_set_int_value(m, INT32_MIN, 1);
    map_set_int_value(m, INT32_MAX, 2);
    ASSERT_NE(map_get_str_int_value(m, "-7"), nullptr);
    EXPECT_EQ(*map_get_str_int_value(m, "-7"), 70);
    EXPECT_EQ(*map_get_str_int_value(m, "-2147483648"), 1);
    EXPECT_EQ(*map_get_str_int_value(m, "2147483647"), 2);
    EXPECT_EQ(map_get_int_(m, 7), nullptr);

    map_set_str_int_value(m, "7", 5);
    map_set_int_value(m, 7, 6);  // same entry as "7"
    EXPECT_EQ(m.entry_count, 4u);
    EXPECT_EQ(*map_get_str_int_value(m, "7"), 6);
    // Keys match character by character; a leading zero or space makes a different key although
    // the number read from it would be the same.
    EXPECT_EQ(map_get_(m, "07"), nullptr);
    EXPECT_EQ(map_get_(m, " 7"), nullptr);
}

TEST(StringMap, ReplacingKeepsTheEntryAndItsValueAddress) {
    StringMap m;
    store(m, "a", 1);
    store(m, "b", 2);
    // Callers may hold a value pointer across a store to the same key: the new value is written
    // into the same memory, so the held pointer reads 42.
    auto* before = static_cast<int32_t*>(map_get_(m, "a"));
    ASSERT_NE(before, nullptr);
    store(m, "a", 42);
    EXPECT_EQ(m.entry_count, 2u);
    EXPECT_EQ(*before, 42);
    EXPECT_EQ(map_get_(m, "a"), before);
}

TEST(StringMap, ValuesNeverMoveWhenTheTableGrows) {
    StringMap m;
    std::vector<int32_t*> pointers;
    for (int i = 0; i < 100; i++) {
        map_set_int_value(m, i, i);
        pointers.push_back(static_cast<int32_t*>(map_get_int_(m, i)));
    }
    // 64 buckets are full when the 65th key arrives, which gives 128, and that lasts for all 100.
    // The pointers taken along the way have lived through every doubling by now.
    EXPECT_EQ(m.bucket_count, 128u);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(map_get_int_(m, i), pointers[i]);
        EXPECT_EQ(*pointers[i], i);
    }
}

TEST(StringMap, ValuesAre8ByteAlignedAfterTheKey) {
    StringMap m;
    // The key lengths straddle the padding steps: 7 characters and the terminator fill 8 bytes
    // exactly, while 8 characters need a ninth byte and so push the value to offset 16 or beyond.
    const struct {
        const char* key;
        uint32_t hash;
    } cases[] = {{"", 5381u},
                 {"1", 177556u},
                 {"1234567", 265164309u},
                 {"12345678", 160487565u},
                 {"123456789012345", 4079598293u}};
    for (const auto& c : cases) {
        const char* key = c.key;
        store(m, key, 3);
        auto* node = *map_getref(m, key);
        const char* k = map_node_key(node);
        EXPECT_STREQ(k, key);
        auto offset = static_cast<const char*>(node->value) - k;
        EXPECT_EQ(offset % 8, 0) << key;
        EXPECT_GT(offset, static_cast<long>(std::strlen(key)));
        // Starts at the terminator, so the padding up to the value has to be zero as well.
        for (auto i = static_cast<long>(std::strlen(key)); i < offset; i++) EXPECT_EQ(k[i], 0);
        EXPECT_EQ(node->hash, c.hash) << key;
    }
}

TEST(StringMap, FloatValues) {
    StringMap m;
    map_set_int_float_value(m, 0, 0.0f);
    map_set_int_float_value(m, 1, 0.25f);
    EXPECT_EQ(*map_get_int_float_value(m, 1), 0.25f);
    *map_get_int_float_value(m, 0) = 0.5f;
    EXPECT_EQ(*map_get_int_float_value(m, 0), 0.5f);
}

TEST(StringMap, StagingAndCurrentAreTheCallersFields) {
    StringMap m;
    int32_t v = 9;
    std::memcpy(m.staging, &v, 4);
    map_set_int_(m, 3, m.staging, sizeof m.staging);
    m.current = map_get_int_(m, 3);
    ASSERT_NE(m.current, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(m.current), 9);
}

TEST(StringMap, AStoreWithAnotherValueLengthIsRefused) {
    StringMap m;
    store(m, "a", 1);
    int64_t wide = 5;
    EXPECT_EQ(map_set_(m, "a", &wide, sizeof wide), -1);
    // A key not yet in the map is refused too, so the length is a rule of the whole map and not of
    // the single entry. A refused store leaves count and values alone.
    EXPECT_EQ(map_set_(m, "b", &wide, sizeof wide), -1);
    EXPECT_EQ(m.entry_count, 1u);
    EXPECT_EQ(*map_get_str_int_value(m, "a"), 1);
    EXPECT_EQ(map_get_(m, "b"), nullptr);
}

TEST(StringMapIteration, EmptyMapEndsAtOnce) {
    StringMap m;
    StringMapIter it = map_iter_();
    // Adding one to this start index wraps to bucket 0 in 32-bit unsigned arithmetic.
    EXPECT_EQ(it.bucketidx, 0xFFFFFFFFu);
    EXPECT_EQ(map_next_(m, it), nullptr);
    EXPECT_EQ(map_next_(m, it), nullptr);
}

TEST(StringMapIteration, VisitsEveryKeyOnce) {
    StringMap m;
    for (int i = -50; i < 250; i++) map_set_int_value(m, i * 7, i);
    std::vector<std::string> keys = keys_in_order(m);
    // Taken together, 300 keys and 300 distinct keys rule out both a skipped entry and one visited
    // twice.
    EXPECT_EQ(keys.size(), 300u);
    std::set<std::string> unique(keys.begin(), keys.end());
    EXPECT_EQ(unique.size(), 300u);
    for (int i = -50; i < 250; i++) EXPECT_EQ(unique.count(std::to_string(i * 7)), 1u);
}

// Hashes: "1" 0x2B594, "2" 0x2B597, "3" 0x2B596, "4" 0x2B591, "5" 0x2B590,
// "9" 0x2B59C. Orders worked out from the bucket and chain rules.
TEST(StringMapIteration, OrderFollowsBucketsThenChainsFromTheHead) {
    // The bucket is the hash's low bits: 0x2B594 & 3 is 0 for "1" in 4 buckets, and 0x2B594 & 7 is
    // 4 in 8 buckets.
    struct Case {
        std::vector<const char*> inserted;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        // 4 buckets: "1" -> 0, "2" -> 3, "3" -> 2.
        {{"1", "2", "3"}, {"1", "3", "2"}},
        // "5" joins "1" in bucket 0 at the head of the chain.
        {{"1", "2", "5"}, {"5", "1", "2"}},
        // 8 buckets after the fifth key: "4" -> 1, "9" and "1" -> 4 (chain
        // order kept through the resize), "3" -> 6, "2" -> 7.
        {{"1", "2", "9", "3", "4"}, {"4", "9", "1", "3", "2"}},
        // 8 buckets: "5" -> 0, "4" -> 1, "1" -> 4, "3" -> 6, "2" -> 7.
        {{"1", "2", "3", "4", "5"}, {"5", "4", "1", "3", "2"}},
    };
    for (const Case& c : cases) {
        StringMap m;
        for (const char* k : c.inserted) store(m, k, 0);
        EXPECT_EQ(keys_in_order(m), c.order);
    }
}

TEST(StringMapIteration, OverwritingValuesDuringIterationKeepsIt) {
    StringMap m;
    for (int i = 0; i < 20; i++) map_set_int_float_value(m, i, 0.0f);
    std::vector<std::string> before = keys_in_order(m);
    std::vector<std::string> during;
    StringMapIter it = map_iter_();
    while (const char* k = map_next_(m, it)) {
        during.emplace_back(k);
        float v = 1.5f;
        // The key already exists, so the entry count stays put, no resize happens and the
        // iterator's place in the chains stays valid.
        map_set_(m, k, &v, sizeof v);
    }
    EXPECT_EQ(during, before);
    for (int i = 0; i < 20; i++) EXPECT_EQ(*map_get_int_float_value(m, i), 1.5f);
}

TEST(StringMapLifetime, DeinitEmptiesAndTheMapIsReusable) {
    StringMap m;
    store(m, "a", 1);
    map_deinit_(m);
    EXPECT_EQ(m.buckets, nullptr);
    EXPECT_EQ(m.bucket_count, 0u);
    EXPECT_EQ(m.entry_count, 0u);
    EXPECT_EQ(map_get_(m, "a"), nullptr);
    store(m, "b", 2);
    EXPECT_EQ(m.bucket_count, 1u);
    EXPECT_EQ(*map_get_str_int_value(m, "b"), 2);
}

TEST(StringMapLifetime, MovingHandsOverTheEntries) {
    StringMap a;
    store(a, "x", 1);
    const void* value = map_get_(a, "x");
    StringMap b(std::move(a));
    EXPECT_EQ(a.entry_count, 0u);
    EXPECT_EQ(a.buckets, nullptr);
    // The same address, not just an equal value: moving passes on the nodes themselves, so value
    // pointers outlive the move.
    EXPECT_EQ(map_get_(b, "x"), value);

    StringMap c;
    store(c, "y", 2);
    c = std::move(b);
    EXPECT_EQ(map_get_(c, "y"), nullptr);
    EXPECT_EQ(map_get_(c, "x"), value);
    EXPECT_EQ(b.entry_count, 0u);
}

TEST(StringMapResize, RelinksEveryEntry) {
    StringMap m;
    for (int i = 0; i < 5; i++) map_set_int_value(m, i, i);
    // Called directly, with a size far beyond what 5 entries would cause, to test relinking apart
    // from growth.
    ASSERT_EQ(map_resize(m, 64), 0);
    EXPECT_EQ(m.bucket_count, 64u);
    EXPECT_EQ(keys_in_order(m).size(), 5u);
    for (int i = 0; i < 5; i++) EXPECT_EQ(*map_get_int_value(m, i), i);
}
