// StringMap: chained hash table from text keys to small fixed-size values
// copied into the map's own storage. Integer keys are stored under their
// decimal text. The map never shrinks and never moves a stored value, so a
// value pointer stays valid until the map is freed. The exact hash, bucket
// doubling and chain order decide iteration order, on which callers rely
// (which missing id is reported first).
#pragma once

#include <cstddef>
#include <cstdint>

// One allocation per entry: this header, then the key with its terminator,
// zero filler up to a multiple of 8 bytes counted from the key's start, then
// the value bytes. The header is a multiple of 8 bytes long, so key and value
// both start 8-aligned.
struct StringMapNode {
    uint32_t hash;
    void* value;
    StringMapNode* next;
};

inline const char* map_node_key(const StringMapNode* node) {
    return reinterpret_cast<const char*>(node) + sizeof(StringMapNode);
}

struct StringMap {
    StringMapNode** buckets = nullptr;
    uint32_t bucket_count = 0;
    uint32_t entry_count = 0;
    void* current = nullptr;        // the caller's last lookup result
    unsigned char staging[4] = {};  // the caller's value before a store
    // Length of the values of this map, fixed by its first entry; a store
    // with another length is refused, so an in-place copy never runs past a
    // stored value.
    size_t value_length = 0;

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
// nullptr when memory is exhausted; free with map_freenode unless added to a map.
StringMapNode* map_newnode(const char* key, const void* value, size_t length);
void map_freenode(StringMapNode* node);
void map_addnode(StringMap& m, StringMapNode* node);
// 0 on success, -1 when the new bucket array cannot be had (the map stays usable).
int map_resize(StringMap& m, uint32_t new_count);
// The link pointing at the entry with this key, or nullptr.
StringMapNode** map_getref(const StringMap& m, const char* key);

void* map_get_(const StringMap& m, const char* key);
// 0 on success; -1 (map unchanged) when memory is exhausted or `length`
// differs from the length of the values already in the map.
int map_set_(StringMap& m, const char* key, const void* value, size_t length);
void* map_get_int_(const StringMap& m, int32_t key);
int map_set_int_(StringMap& m, int32_t key, const void* value, size_t length);
StringMapIter map_iter_();
// Key of the next entry, or nullptr once every entry has been visited.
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
inline void map_set_str_int_value(StringMap& m, const char* key, int32_t value) {
    map_set_(m, key, &value, sizeof value);
}
inline float* map_get_int_float_value(const StringMap& m, int32_t key) {
    return static_cast<float*>(map_get_int_(m, key));
}
inline void map_set_int_float_value(StringMap& m, int32_t key, float value) {
    map_set_int_(m, key, &value, sizeof value);
}
