#pragma once
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace camrelay::amf {

class Value;

// null, undefined and the "unsupported" marker all decode to this.
struct Null {
    bool operator==(const Null&) const = default;
};

// An ordered list of values (strict array, AMF3 dense array).
using Array = std::vector<Value>;
// An AMF3 byte array.
using Bytes = std::vector<uint8_t>;
// An AMF3 date: whole seconds since 1970-01-01 UTC.
using Time = std::chrono::sys_seconds;

// String-keyed values in insertion order: commands are read and written in
// the order their members travel. Setting a key that exists replaces its
// value in place. Equality ignores order, as for any map.
class Object {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;

    Object() = default;
    Object(std::initializer_list<Entry> entries);

    void Set(std::string key, Value v);
    const Value* Find(std::string_view key) const;
    Value* Find(std::string_view key);
    bool Contains(std::string_view key) const { return Find(key) != nullptr; }

    // Defined below, where Value is complete.
    size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;

    bool operator==(const Object& o) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> entries_;
    // Built once the object is big enough for a linear search to hurt: a
    // hostile object with many keys must not cost quadratic time.
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

// A class name and its members.
struct TypedObject {
    std::string Type;
    amf::Object Object;
    bool operator==(const TypedObject&) const = default;
};

// One dynamically typed AMF value.
//
// Numbers: AMF0 numbers decode to double, AMF3 integers to int32_t. Integers
// given to the constructor are kept as int32_t when they are at most 32 bits
// wide and fit, as double otherwise; the AMF3 encoder writes an int32_t in
// 0..2^28-1 as an integer and every other number as a double.
class Value {
public:
    using Variant = std::variant<Null, bool, double, int32_t, std::string, Object, Array, TypedObject, Bytes, Time>;

    Value() = default;
    Value(Null) {}
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Value(T n) : v_(FromInteger(n)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(double(f)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(TypedObject t) : v_(std::move(t)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    template <class D>
    Value(std::chrono::sys_time<D> t) : v_(std::chrono::floor<std::chrono::seconds>(t)) {}
    Value(char* s) : v_(std::string(s)) {}
    // Any other pointer would silently become a bool.
    template <class T>
        requires(!std::same_as<std::remove_cv_t<T>, char>)
    Value(T*) = delete;

    template <class T>
    bool Is() const { return std::holds_alternative<T>(v_); }
    template <class T>
    const T* As() const { return std::get_if<T>(&v_); }
    template <class T>
    T* As() { return std::get_if<T>(&v_); }

    bool IsNull() const { return Is<Null>(); }
    // A double or an int32_t as double; nothing for other kinds.
    std::optional<double> Number() const;
    const std::string* String() const { return As<std::string>(); }

    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }

    // Numbers compare by value whatever their representation (and NaN
    // equals NaN, so that a decoded value equals itself).
    bool operator==(const Value& o) const;

private:
    template <class T>
    static Variant FromInteger(T n) {
        if constexpr (sizeof(T) <= 4 && std::is_signed_v<T>) {
            return int32_t(n);
        } else if constexpr (sizeof(T) <= 2) {
            return int32_t(n);
        } else if constexpr (sizeof(T) == 4) {
            if (n <= 0x7fffffffu) return int32_t(n);
            return double(n);
        } else {
            return double(n);
        }
    }

    Variant v_;
};

inline size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }

inline Object::Object(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) Set(e.first, e.second);
}

}  // namespace camrelay::amf
