/*
 * Stores text keys in chained buckets, with header, key and value of an entry in one malloc block.
 * A store looks the key up through map_getref, overwrites a match in place, or builds a node,
 * grows the bucket array if it is full and links the node in. Integer keys are turned into decimal
 * text and take the same path. map_next_ walks the buckets in index order, so hash, growth and
 * chain order together fix the order callers see.
 */
#include "src/map.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

static_assert(sizeof(StringMapNode) % 8 == 0, "key and value must start 8-aligned");

namespace {

char* node_key(StringMapNode* node) { return reinterpret_cast<char*>(node) + sizeof(StringMapNode); }

// Releases every entry and the bucket array; leaves the fields untouched.
void free_storage(StringMap& m) {
    for (uint32_t i = 0; i < m.bucket_count; i++) {
        StringMapNode* node = m.buckets[i];
        while (node) {
            // The link lives inside the node, so it is read before the node is freed.
            StringMapNode* next = node->next;
            map_freenode(node);
            node = next;
        }
    }
    std::free(m.buckets);
}

// Overwrites `to` without freeing anything, so `to` must own no storage. `from` ends up empty but
// usable, and its destructor then has nothing to free.
void take_fields(StringMap& to, StringMap& from) {
    to.buckets = std::exchange(from.buckets, nullptr);
    to.bucket_count = std::exchange(from.bucket_count, 0u);
    to.entry_count = std::exchange(from.entry_count, 0u);
    to.current = std::exchange(from.current, nullptr);
    std::memcpy(to.staging, from.staging, sizeof to.staging);
    std::memset(from.staging, 0, sizeof from.staging);
    to.value_length = std::exchange(from.value_length, size_t{0});
}

}  // namespace

StringMap::StringMap(StringMap&& o) noexcept { take_fields(*this, o); }

StringMap& StringMap::operator=(StringMap&& o) noexcept {
    // Assigning a map to itself would otherwise free the very entries it is about to take.
    if (this != &o) {
        map_deinit_(*this);
        take_fields(*this, o);
    }
    return *this;
}

StringMap::~StringMap() { map_deinit_(*this); }

uint32_t map_hash(const char* key) {
    uint32_t h = 5381;
    for (const char* p = key; *p; p++) {
        // The byte enters as a signed 8-bit value widened to 32 bits.
        uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
        // Unsigned arithmetic wraps for long keys. For "1" the result is 177573 ^ 49 = 177556,
        // which falls in bucket 0 of 4.
        h = (h * 33u) ^ x;
    }
    return h;
}

// The mask equals a modulo only for a power of two, which the doubling from 1 in map_set_ keeps. A
// map without buckets has no valid index, so callers rule that out first.
uint32_t map_bucketidx(const StringMap& m, uint32_t hash) { return hash & (m.bucket_count - 1); }

StringMapNode* map_newnode(const char* key, const void* value, size_t length) {
    size_t ksize = std::strlen(key) + 1;
    // Rounds the key up to 8 bytes: "12" takes 3 bytes with its terminator and gets 5 of filler,
    // while a 7-character key takes exactly 8 and gets none.
    size_t voffset = ksize + ((8 - (ksize % 8)) % 8);
    size_t total = sizeof(StringMapNode) + voffset + length;
    auto* node = static_cast<StringMapNode*>(std::malloc(total));
    if (!node) return nullptr;
    node->hash = map_hash(key);
    node->next = nullptr;
    char* k = node_key(node);
    std::memcpy(k, key, ksize);
    std::memset(k + ksize, 0, voffset - ksize);
    node->value = k + voffset;
    if (length > 0) std::memcpy(node->value, value, length);
    return node;
}

void map_freenode(StringMapNode* node) { std::free(node); }

void map_addnode(StringMap& m, StringMapNode* node) {
    uint32_t n = map_bucketidx(m, node->hash);
    // The newest entry heads its chain. Neither duplicates nor entry_count are handled here;
    // map_set_ does both.
    node->next = m.buckets[n];
    m.buckets[n] = node;
}

int map_resize(StringMap& m, uint32_t new_count) {
    // Doubling 2^31 buckets wraps to 0, which ends here as a failed growth.
    if (new_count == 0) return -1;
    // Unlink every entry into one list: buckets last to first, chains head
    // to tail, each entry put at the front of the list.
    StringMapNode* list = nullptr;
    for (uint32_t i = m.bucket_count; i-- > 0;) {
        StringMapNode* node = m.buckets[i];
        while (node) {
            StringMapNode* next = node->next;
            node->next = list;
            list = node;
            node = next;
        }
    }
    // If this fails the old array is still owned by the map, and the loop below puts the entries
    // back under the old count. Pushing to the front twice restores the order within a chain.
    auto* grown = static_cast<StringMapNode**>(std::realloc(m.buckets, sizeof(StringMapNode*) * new_count));
    if (grown) {
        m.buckets = grown;
        m.bucket_count = new_count;
    }
    if (m.buckets) {
        std::memset(m.buckets, 0, sizeof(StringMapNode*) * m.bucket_count);
        while (list) {
            StringMapNode* next = list->next;
            map_addnode(m, list);
            list = next;
        }
    }
    return grown ? 0 : -1;
}

StringMapNode** map_getref(const StringMap& m, const char* key) {
    if (m.bucket_count == 0) return nullptr;
    uint32_t hash = map_hash(key);
    StringMapNode** next = &m.buckets[map_bucketidx(m, hash)];
    while (*next) {
        if ((*next)->hash == hash && std::strcmp(map_node_key(*next), key) == 0) return next;
        next = &(*next)->next;
    }
    return nullptr;
}

void* map_get_(const StringMap& m, const char* key) {
    StringMapNode** ref = map_getref(m, key);
    return ref ? (*ref)->value : nullptr;
}

int map_set_(StringMap& m, const char* key, const void* value, size_t length) {
    if (m.entry_count > 0 && length != m.value_length) return -1;
    StringMapNode** ref = map_getref(m, key);
    if (ref) {
        std::memcpy((*ref)->value, value, length);
        return 0;
    }
    StringMapNode* node = map_newnode(key, value, length);
    if (!node) return -1;
    // Grows before linking, since an empty map has no bucket to link into. Entries never outnumber
    // buckets: the 1st, 2nd, 3rd and 5th entries bring the count to 1, 2, 4 and 8.
    if (m.entry_count >= m.bucket_count) {
        uint32_t n = m.bucket_count > 0 ? m.bucket_count << 1 : 1;
        if (map_resize(m, n) != 0) {
            map_freenode(node);
            return -1;
        }
    }
    map_addnode(m, node);
    m.entry_count++;
    m.value_length = length;
    return 0;
}

namespace {
// "%d" of any 32-bit value fits: sign, ten digits, terminator.
constexpr size_t INT_KEY_BUFFER = 12;

// The "%d" text of the key, without printf's parsing: raster loading looks
// up one key per cell.
void format_int_key(int32_t key, char (&buf)[INT_KEY_BUFFER]) {
    const auto end = std::to_chars(buf, buf + INT_KEY_BUFFER - 1, key).ptr;
    *end = '\0';
}
}  // namespace

void* map_get_int_(const StringMap& m, int32_t key) {
    char buf[INT_KEY_BUFFER];
    format_int_key(key, buf);
    return map_get_(m, buf);
}

int map_set_int_(StringMap& m, int32_t key, const void* value, size_t length) {
    char buf[INT_KEY_BUFFER];
    format_int_key(key, buf);
    return map_set_(m, buf, value, length);
}

StringMapIter map_iter_() { return StringMapIter{}; }

const char* map_next_(const StringMap& m, StringMapIter& it) {
    if (it.node) {
        it.node = it.node->next;
        if (it.node) return map_node_key(it.node);
    }
    for (;;) {
        uint32_t next = it.bucketidx + 1;  // the all-ones start wraps to 0
        if (next >= m.bucket_count) {
            // Parks the iterator at the end, so further calls return nullptr again.
            it.bucketidx = m.bucket_count;
            it.node = nullptr;
            return nullptr;
        }
        it.bucketidx = next;
        if (m.buckets[next]) {
            it.node = m.buckets[next];
            return map_node_key(it.node);
        }
    }
}

void map_deinit_(StringMap& m) {
    // With the fields zeroed afterwards, a second call, such as the destructor's, finds no buckets
    // and frees nothing.
    free_storage(m);
    m.buckets = nullptr;
    m.bucket_count = 0;
    m.entry_count = 0;
    m.current = nullptr;
    std::memset(m.staging, 0, sizeof m.staging);
    m.value_length = 0;
}
