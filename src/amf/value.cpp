/*
 * Stores object members in insertion order and compares values. Set adds to the vector first and
 * then to the index, and Find relies on the index alone from 16 entries on, so both must grow
 * together.
 */
#include "amf/value.hpp"

#include <cmath>

namespace camrelay::amf {

namespace {
constexpr size_t kIndexFrom = 16;
}

void Object::Set(std::string key, Value v) {
    if (Value* old = Find(key)) {
        *old = std::move(v);
        return;
    }
    entries_.emplace_back(std::move(key), std::move(v));
    // The 16th entry indexes all sixteen at once. The index holds positions, not pointers, so
    // growth of the vector does not upset it.
    if (entries_.size() == kIndexFrom) {
        for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    } else if (entries_.size() > kIndexFrom) {
        index_.emplace(entries_.back().first, entries_.size() - 1);
    }
}

const Value* Object::Find(std::string_view key) const {
    if (entries_.size() >= kIndexFrom) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    for (const auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

Value* Object::Find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Object*>(this)->Find(key));
}

bool Object::operator==(const Object& o) const {
    // Keys are unique, so with equal sizes a one-way search is enough.
    if (size() != o.size()) return false;
    for (const auto& [k, v] : entries_) {
        const Value* other = o.Find(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

std::optional<double> Value::Number() const {
    if (const double* d = As<double>()) return *d;
    if (const int32_t* i = As<int32_t>()) return double(*i);
    return std::nullopt;
}

bool Value::operator==(const Value& o) const {
    auto a = Number(), b = o.Number();
    // A number never equals a non-number, while 1 and 1.0 are equal.
    if (a || b) return a && b && (*a == *b || (std::isnan(*a) && std::isnan(*b)));
    return v_ == o.v_;
}

}  // namespace camrelay::amf
