// StringMap: chained hash table from text keys to small fixed-size values
// copied into the map's own storage. Integer keys are stored under their
// decimal text. The map never shrinks and never moves a stored value, so a
// value pointer stays valid until the map is freed. The exact hash, bucket
// doubling and chain order decide iteration order, on which callers rely
// (which missing id is reported first).
#pragma once

#include <cstddef>
#include <cstdint>

struct StringMapNode;  // one allocation: hash, value pointer, next, key, padding, value

struct StringMap {
    StringMapNode** buckets = nullptr;
    uint32_t bucket_count = 0;
    uint32_t entry_count = 0;
    void* current = nullptr;       // the caller's last lookup result
    unsigned char staging[4] = {}; // the caller's value before a store

    StringMap() = default;
    StringMap(const StringMap&) = delete;
    StringMap& operator=(const StringMap&) = delete;
    StringMap(StringMap&& o) noexcept;
    StringMap& operator=(StringMap&& o) noexcept;
    ~StringMap();
};

struct StringMapIter {
    uint32_t bucketidx = 0xFFFFFFFFu;
    StringMapNode* node = nullptr;
};

uint32_t map_hash(const char* key);
uint32_t map_bucketidx(const StringMap& m, uint32_t hash);
StringMapNode* map_newnode(const char* key, const void* value, size_t length);
void map_addnode(StringMap& m, StringMapNode* node);
int map_resize(StringMap& m, uint32_t new_count);
StringMapNode** map_getref(const StringMap& m, const char* key);

void* map_get_(const StringMap& m, const char* key);
int map_set_(StringMap& m, const char* key, const void* value, size_t length);
void* map_get_int_(const StringMap& m, int32_t key);
int map_set_int_(StringMap& m, int32_t key, const void* value, size_t length);
StringMapIter map_iter_();
const char* map_next_(const StringMap& m, StringMapIter& it);
void map_deinit_(StringMap& m);  // frees everything; the map is empty (all zero) afterwards

// Typed conveniences over the 4-byte values every map of the system holds.
inline const int32_t* map_get_int_value(const StringMap& m, int32_t key) {
    return static_cast<const int32_t*>(map_get_int_(m, key));
}
inline void map_set_int_value(StringMap& m, int32_t key, int32_t value) {
    map_set_int_(m, key, &value, sizeof value);
}
inline const int32_t* map_get_str_int_value(const StringMap& m, const char* key) {
    return static_cast<const int32_t*>(map_get_(m, key));
}
