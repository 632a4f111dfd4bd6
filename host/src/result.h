#pragma once
// One shape for every failure in the host: an operation answers its value or
// the text of what failed, the text the page, the logs and the tests read.
// An operation without a value answers an Error: empty on success, the text on
// failure, so `if (auto err = f()) return err;` hands a failure on.
#include <optional>
#include <string>
#include <utility>

namespace orvane {

using Error = std::optional<std::string>;

// A failure on its way into any Result: `return failed("text");`.
struct Failed {
    std::string error;
};
inline Failed failed(std::string error) { return {std::move(error)}; }

template <class T>
struct Result {
    std::optional<T> value;
    std::string error;

    Result(T v) : value(std::move(v)) {}
    Result(Failed f) : error(std::move(f.error)) {}
    Result(std::optional<T> v, std::string e) : value(std::move(v)), error(std::move(e)) {}
    static Result ok(T v) { return Result(std::move(v)); }
    static Result fail(std::string e) { return Result(Failed{std::move(e)}); }
    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
    // The failure alone: empty on success.
    Error failure() const { return value ? Error{} : Error{error}; }
};

} // namespace orvane
