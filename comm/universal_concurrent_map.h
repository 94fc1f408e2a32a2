// A map guarded by one reader-writer lock, for maps that several threads index by tag.
//
// operator[] takes the lock exclusively, finds or inserts a value-initialised entry and
// answers a reference to it after the lock is released: the reference is valid until
// somebody erases the key (the map template is a hash map, so other insertions and
// erasures leave it in place).  Find takes the lock shared and inserts nothing.
// Readers that must not race with an erase use Get (a copy made under the shared lock)
// or keep a shared owner in the value.  Code that needs more takes `rwLock` itself and
// works on `map` directly.
#ifndef PELK_COMM_UNIVERSAL_CONCURRENT_MAP_H
#define PELK_COMM_UNIVERSAL_CONCURRENT_MAP_H

#include <unordered_map>
#include <utility>

#include "common/pelk_mutex.h"

namespace pelk {

template <typename K, typename V, template <typename...> class MapT = std::unordered_map>
class UniversalConcurrentMap {
public:
    using MapType = MapT<K, V>;
    using iterator = typename MapType::iterator;

    V &operator[](const K &key) {
        WriterLock lock(rwLock);
        return map[key];
    }

    // (position, found); the position is the end when the key is absent.
    std::pair<iterator, bool> Find(const K &key) {
        ReaderLock lock(rwLock);
        auto it = map.find(key);
        return {it, it != map.end()};
    }

    // A copy of the entry, made under the shared lock; false when the key is absent.
    bool Get(const K &key, V &out) const {
        ReaderLock lock(rwLock);
        auto it = map.find(key);
        if (it == map.end()) {
            return false;
        }
        out = it->second;
        return true;
    }

    bool Contains(const K &key) const {
        ReaderLock lock(rwLock);
        return map.find(key) != map.end();
    }

    mutable SharedMutex rwLock;
    MapType map PELK_GUARDED_BY(rwLock);
};

}  // namespace pelk

#endif
