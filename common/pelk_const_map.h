// A read-only ordered table from an enumeration to a value, built when the library is
// built: no load-time construction, one copy for the whole library, safe to read from
// any thread and from any load-time constructor.
#ifndef PELK_COMMON_PELK_CONST_MAP_H
#define PELK_COMMON_PELK_CONST_MAP_H

#include <cstddef>

namespace pelk {

template <typename K, typename V>
struct PelkConstMapRow {
    K first;
    V second;
};

// Rows are given in strictly increasing key order (checked where each table is defined
// with IsStrictlySorted).  Lookup is by exact key.
template <typename K, typename V, size_t N>
struct PelkConstMap {
    using Row = PelkConstMapRow<K, V>;
    Row rows[N];

    constexpr size_t size() const { return N; }
    constexpr const Row *begin() const { return rows; }
    constexpr const Row *end() const { return rows + N; }

    // The row of `key`, or end() when the table has none.
    constexpr const Row *find(K key) const {
        size_t lo = 0;
        size_t hi = N;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (rows[mid].first < key) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return (lo < N && !(key < rows[lo].first)) ? rows + lo : end();
    }
    constexpr size_t count(K key) const { return find(key) == end() ? 0 : 1; }

    constexpr bool IsStrictlySorted() const {
        for (size_t i = 1; i < N; ++i) {
            if (!(rows[i - 1].first < rows[i].first)) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace pelk

#endif
