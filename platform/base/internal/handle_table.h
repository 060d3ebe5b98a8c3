// handle_table.h — opaque, validated handles for objects shared between API calls.
//
// A handle is a tag (which kind of object), and a serial number that is never reused, so a
// stale handle cannot name a later object and a forged one names nothing. Lookups take a
// reference: an object stays alive while a call on it runs, even if another thread destroys
// its handle meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "windef.h"

namespace platform {

template <class T>
class HandleTable {
public:
    explicit HandleTable(uint16_t tag) : tag_(tag) {}

    // Add: a new handle for `object`; 0 only when the serial numbers are exhausted.
    ULONG_PTR Add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= (uint64_t(1) << 40)) return 0;
        ULONG_PTR h = ULONG_PTR((uint64_t(tag_) << 48) | (uint64_t(0x5a) << 40) | next_++);
        objects_.emplace(h, std::move(object));
        return h;
    }

    // Get: the object of `h`, or null when `h` is not a live handle of this table.
    std::shared_ptr<T> Get(ULONG_PTR h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(h);
        return it == objects_.end() ? nullptr : it->second;
    }

    // Remove: ends `h` and returns its object (null when `h` was not live). The object dies when
    // the caller's and any running call's references are dropped.
    std::shared_ptr<T> Remove(ULONG_PTR h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = objects_.find(h);
        if (it == objects_.end()) return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    std::mutex mutex_;
    std::unordered_map<ULONG_PTR, std::shared_ptr<T>> objects_;
    uint64_t next_ = 1;
    uint16_t tag_;
};

}  // namespace platform
