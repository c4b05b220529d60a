/*
 * Lets a function hand back either its value or the reason it failed, without exceptions. Success
 * is judged by the error's flag, not by its text or by the value, so callers test ok() before they
 * read the value.
 */
#pragma once
#include <optional>
#include <string>
#include <utility>

namespace camrelay {

// An operation's failure: a fixed message text, or nothing when it succeeded.
class Error {
public:
    Error() = default;
    // The flag is set even for an empty message, so Error("") still counts as a failure.
    explicit Error(std::string msg) : msg_(std::move(msg)), set_(true) {}

    explicit operator bool() const { return set_; }
    const std::string& String() const { return msg_; }
    bool operator==(const Error&) const = default;

private:
    std::string msg_;
    bool set_ = false;
};

// A value or an error.
template <class T>
class Result {
public:
    Result(T v) : value_(std::move(v)) {}
    Result(Error e) : err_(std::move(e)) {}

    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }

private:
    std::optional<T> value_;
    Error err_;
};

}  // namespace camrelay
