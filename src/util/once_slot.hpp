#pragma once
// A value derived once from a shared read-only object, by the first of its
// users to ask, on whatever thread, and kept with the object.
#include <atomic>
#include <memory>
#include <mutex>

namespace camrelay {

class OnceSlot {
public:
    OnceSlot() = default;
    // A copy belongs to another object: it starts empty.
    OnceSlot(const OnceSlot&) {}
    OnceSlot& operator=(const OnceSlot&) { return *this; }

    // The value, made by `make` (returning a std::shared_ptr<const T>) if no
    // one has made it yet. A slot holds one kind of T.
    template <class T, class Make>
    std::shared_ptr<const T> Get(Make&& make) const {
        // value_ is set once, before the pointer is published, and never changed.
        if (set_.load(std::memory_order_acquire)) return std::static_pointer_cast<const T>(value_);
        std::lock_guard lk(mu_);
        if (!value_) {
            std::shared_ptr<const T> made = make();
            value_ = made;
            set_.store(value_ != nullptr, std::memory_order_release);
        }
        return std::static_pointer_cast<const T>(value_);
    }

private:
    mutable std::atomic<bool> set_{false};
    mutable std::mutex mu_;
    mutable std::shared_ptr<const void> value_;
};

}  // namespace camrelay
