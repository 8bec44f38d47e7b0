// A value or an error: the project's way of returning failures without
// throwing across the command bridge. Shared by the engine, the records and
// the platform layer.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelvo {

// Wrapping the error in its own type lets Expected pick the error alternative even when T and E
// are the same type, as in Expected<std::string>.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

// Without this overload a string literal would give Unexpected<const char*>; this one stores a
// std::string instead.
inline Unexpected<std::string> unexpected(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Accepts any Unexpected<U> whose error converts to E.
    template <class U>
    Expected(Unexpected<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // value and operator* go through std::get, so reading the value of a failed Expected throws
    // std::bad_variant_access; error() on a success throws the same way.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// With no value to hold, a flag and an error replace the variant; default construction means
// success.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class U>
    Expected(Unexpected<U> e) : failed_(true), error_(std::move(e.error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    E& error() & { return error_; }
    const E& error() const& { return error_; }

private:
    bool failed_ = false;
    E error_{};
};

}  // namespace zelvo
